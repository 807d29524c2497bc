// Fair split tree construction over per-dimension sorted arrays.
//
// One call takes a set of points, given as one array per dimension ascending
// in that coordinate, and splits off one side after another (each a chain
// node, the rest going left) until at most half of its points remain; then
// it deals every point into its piece's arrays by one pass per dimension, in
// order, so that the pieces' arrays are sorted without sorting again. Every
// subtree's size is known once its chain is made, so its node numbers (in
// pre-order) and its leaf-order positions are known too: a call's pieces are
// written to exactly the positions their leaves will take, in the other of
// two layers of arrays, and the calls on them can run in any order, and on
// any thread.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "stages.h"
#include "threads.h"

namespace {

// Calls on at least this many points are handed to other threads.
constexpr int kTaskFrom = 1 << 13;
// Calls on at least this many points deal their dimensions side by side.
constexpr int kDealApartFrom = 1 << 16;

// One call: the points at positions begin .. end-1 of every dimension's array
// in layer `layer`; the root of their subtree is node `node`.
struct subtree_job {
  int32_t begin;
  int32_t end;
  int32_t node;
  int layer;
};

// What all calls of one construction share.
struct builder {
  int n;
  int dim;
  double* value[2];         // per layer: dim arrays of n coordinates
  int32_t* number[2];       // per layer: the points' numbers beside them
  int32_t* cut_at;          // per point: the chain node whose split took it off, or -1
  const int32_t* name_of;   // per point: what `order` records for it
  split_tree* tree;
  run_state* run;
  long link_after_skips;
  int32_t* split_dim;       // per node, or null: where the split dimensions go
};

// One dimension's array within a call. A point is live while the call has
// not cut it off; positions between head and tail may hold cut-off points
// once a split in another dimension has taken some (`mixed`).
struct live_list {
  const double* value;
  const int32_t* number;
  int32_t head;    // first live position
  int32_t tail;    // last live position
  bool mixed;
  int32_t* next;   // once the call links its lists: live position after p is next[p - begin]
  int32_t* prev;
};

// A call's working state.
struct call_state {
  const builder& b;
  subtree_job job;
  std::vector<live_list>& lists;
  std::vector<int32_t>& links;
  long skips = 0;    // cut-off positions stepped over by the split walks
  bool linked = false;
};

inline bool IsCut(const call_state& c, const live_list& l, int32_t p) {
  return c.b.cut_at[l.number[p]] >= c.job.node;
}

// The first live position after p (tail + 1 past the last).
inline int32_t NextLive(call_state& c, live_list& l, int32_t p) {
  if (!l.mixed) return p + 1;
  if (!c.linked) {
    ++p;
    while (p <= l.tail && IsCut(c, l, p)) {
      ++p;
      ++c.skips;
    }
    return p;
  }
  const int32_t begin = c.job.begin;
  int32_t q = l.next[p - begin];
  if (q <= l.tail && IsCut(c, l, q)) {
    do q = l.next[q - begin];
    while (q <= l.tail && IsCut(c, l, q));
    l.next[p - begin] = q;
    if (q <= l.tail) l.prev[q - begin] = p;
  }
  return q;
}

// The last live position before p (head - 1 before the first).
inline int32_t PrevLive(call_state& c, live_list& l, int32_t p) {
  if (!l.mixed) return p - 1;
  if (!c.linked) {
    --p;
    while (p >= l.head && IsCut(c, l, p)) {
      --p;
      ++c.skips;
    }
    return p;
  }
  const int32_t begin = c.job.begin;
  int32_t q = l.prev[p - begin];
  if (q >= l.head && IsCut(c, l, q)) {
    do q = l.prev[q - begin];
    while (q >= l.head && IsCut(c, l, q));
    l.prev[p - begin] = q;
    if (q >= l.head) l.next[q - begin] = p;
  }
  return q;
}

// Moves head and tail onto live points.
void TrimEnds(call_state& c, live_list& l) {
  if (!l.mixed) return;
  while (IsCut(c, l, l.head)) {
    if (c.linked) {
      l.head = l.next[l.head - c.job.begin];
    } else {
      ++l.head;
    }
  }
  while (IsCut(c, l, l.tail)) {
    if (c.linked) {
      l.tail = l.prev[l.tail - c.job.begin];
    } else {
      --l.tail;
    }
  }
}

// Links the live positions of every list, so that the walks from here on
// step over every cut-off point once instead of once per walk: bounds the
// work on sets where many splits in one dimension pass points cut off in
// another.
void LinkLists(call_state& c) {
  const int32_t begin = c.job.begin;
  const std::size_t count = static_cast<std::size_t>(c.job.end - begin);
  c.links.resize(2 * count * c.lists.size());
  for (std::size_t i = 0; i < c.lists.size(); ++i) {
    live_list& l = c.lists[i];
    TrimEnds(c, l);
    l.next = c.links.data() + 2 * i * count;
    l.prev = l.next + count;
    int32_t last = l.head - 1;
    for (int32_t p = l.head; p <= l.tail; ++p) {
      if (l.mixed && IsCut(c, l, p)) continue;
      l.prev[p - begin] = last;
      if (last >= l.head) l.next[last - begin] = p;
      last = p;
    }
    l.next[last - begin] = l.tail + 1;
    l.mixed = true;
  }
  c.linked = true;
}

void MakeLeaf(const builder& b, int layer, int32_t position, int32_t node) {
  split_tree& t = *b.tree;
  t.start[node] = position;
  t.stop[node] = position + 1;
  t.left[node] = -1;
  t.right[node] = -1;
  t.radius[node] = 0.0;
  const std::size_t n = static_cast<std::size_t>(b.n);
  double* center = t.center.data() + static_cast<std::size_t>(node) * b.dim;
  for (int i = 0; i < b.dim; ++i) center[i] = b.value[layer][i * n + position];
  t.order[position] = b.name_of[b.number[layer][position]];
}

// The bounds of the call's live points, as FindCenter computes them from the
// ends of the lists.
void SetBounds(call_state& c, int32_t node) {
  split_tree& t = *c.b.tree;
  double* center = t.center.data() + static_cast<std::size_t>(node) * c.b.dim;
  double sum = 0.0;
  for (int i = 0; i < c.b.dim; ++i) {
    live_list& l = c.lists[i];
    TrimEnds(c, l);
    const double lo = l.value[l.head];
    const double hi = l.value[l.tail];
    center[i] = (hi + lo) * 0.5;
    const double e = (hi - lo) * 0.5;
    sum = e * e + sum;
  }
  t.radius[node] = std::sqrt(sum);
}

// FindSplit on the call's live points, followed by the cut: marks the side
// it reports as cut off at `node` and returns its size.
int32_t SplitOff(call_state& c, int32_t node, step_counter& steps) {
  double best = -1.0;
  int d = -1;
  for (int i = 0; i < c.b.dim; ++i) {
    const live_list& l = c.lists[i];
    const double spread = l.value[l.tail] - l.value[l.head];
    if (spread > best) {
      best = spread;
      d = i;
    }
  }
  if (d < 0 || !(best > 0.0) || std::isinf(best)) {
    throw std::invalid_argument(
        "no valid split: the points of a set coincide or their spread is not finite");
  }
  if (c.b.split_dim != nullptr) c.b.split_dim[node] = d;
  live_list& l = c.lists[d];
  const double t = best * 0.5 + l.value[l.head];

  int32_t count = 0;
  int32_t low = l.head;
  int32_t high = l.tail;
  HALF half;
  for (;;) {
    if (l.value[low] > t) {
      half = LOWER;
      break;
    }
    if (l.value[high] < t) {
      half = UPPER;
      break;
    }
    if (low >= l.tail || high <= l.head) {
      throw std::invalid_argument("no valid split: the split search ran off its list");
    }
    low = NextLive(c, l, low);
    high = PrevLive(c, l, high);
    ++count;
    steps.Step();
  }
  if (count == 0) throw std::invalid_argument("no valid split: the split search found an empty side");

  int32_t* cut_at = c.b.cut_at;
  if (half == LOWER) {
    for (int32_t p = l.head; p < low; ++p) {
      if (!l.mixed || !IsCut(c, l, p)) cut_at[l.number[p]] = node;
    }
    l.head = low;
  } else {
    for (int32_t p = l.tail; p > high; --p) {
      if (!l.mixed || !IsCut(c, l, p)) cut_at[l.number[p]] = node;
    }
    l.tail = high;
  }
  steps.Step(count);
  for (int i = 0; i < c.b.dim; ++i) {
    if (i != d) c.lists[i].mixed = true;
  }
  return count;
}

// Deals dimension i's points into their pieces, keeping their order. The
// chain's k-th piece starts at begin + sizes[k + 1], the remainder at begin.
void DealDimension(const builder& b, const subtree_job& job, const std::vector<int32_t>& sizes, int i,
                   std::vector<int32_t>& slot, run_state& run) {
  const std::size_t n = static_cast<std::size_t>(b.n);
  const std::size_t at = static_cast<std::size_t>(i) * n;
  const double* from_value = b.value[job.layer] + at;
  const int32_t* from_number = b.number[job.layer] + at;
  double* to_value = b.value[1 - job.layer] + at;
  int32_t* to_number = b.number[1 - job.layer] + at;
  const std::size_t chain = sizes.size() - 1;
  slot.resize(chain + 1);
  for (std::size_t k = 0; k < chain; ++k) slot[k] = job.begin + sizes[k + 1];
  slot[chain] = job.begin;
  step_counter steps{run};
  for (int32_t p = job.begin; p < job.end; ++p) {
    const int32_t number = from_number[p];
    const int32_t cut = b.cut_at[number];
    const std::size_t piece = cut >= job.node ? static_cast<std::size_t>(cut - job.node) : chain;
    const int32_t to = slot[piece]++;
    to_value[to] = from_value[p];
    to_number[to] = number;
    steps.Step();
  }
}

// Runs one call; hands every piece of two or more points to `spawn`.
template <class Spawn>
void RunCall(const builder& b, const subtree_job& job, std::vector<live_list>& lists,
             std::vector<int32_t>& links, std::vector<int32_t>& sizes, std::vector<int32_t>& slots,
             step_counter& steps, Spawn spawn) {
  const int32_t n = job.end - job.begin;
  const std::size_t total = static_cast<std::size_t>(b.n);
  lists.resize(static_cast<std::size_t>(b.dim));
  for (int i = 0; i < b.dim; ++i) {
    lists[i] = live_list{b.value[job.layer] + i * total, b.number[job.layer] + i * total, job.begin,
                         job.end - 1, false, nullptr, nullptr};
  }
  call_state c{b, job, lists, links};
  const long skip_budget = b.link_after_skips < 0 ? static_cast<long>(n) : b.link_after_skips;
  if (skip_budget == 0) LinkLists(c);

  // The chain: split off sides until at most half of the call's points remain.
  const int32_t half = n / 2;
  sizes.assign(1, n);
  split_tree& t = *b.tree;
  for (int32_t m = n; m > half;) {
    const int32_t node = job.node + static_cast<int32_t>(sizes.size()) - 1;
    SetBounds(c, node);
    m -= SplitOff(c, node, steps);
    sizes.push_back(m);
    t.start[node] = job.begin;
    t.stop[node] = job.begin + sizes[sizes.size() - 2];
    t.left[node] = node + 1;
    t.right[node] = node + 2 * m;
    if (!c.linked && c.skips > skip_budget) LinkLists(c);
  }

  if (n >= kDealApartFrom) {
    ForEachTask(*b.run, b.dim, [&](int i) {
      std::vector<int32_t> own_slots;
      DealDimension(b, job, sizes, i, own_slots, *b.run);
    });
  } else {
    for (int i = 0; i < b.dim; ++i) DealDimension(b, job, sizes, i, slots, *b.run);
  }

  // The k-th piece hangs right of the k-th chain node; the remainder left of the last.
  const int32_t chain = static_cast<int32_t>(sizes.size()) - 1;
  const int out = 1 - job.layer;
  for (int32_t k = 0; k <= chain; ++k) {
    const bool remainder = k == chain;
    const subtree_job piece =
        remainder ? subtree_job{job.begin, job.begin + sizes[chain], job.node + chain, out}
                  : subtree_job{job.begin + sizes[k + 1], job.begin + sizes[k],
                                job.node + k + 2 * sizes[k + 1], out};
    if (piece.end - piece.begin == 1) {
      MakeLeaf(b, out, piece.begin, piece.node);
    } else {
      spawn(piece);
    }
  }
}

// Builds the subtree of `job` and all below it; hands large calls to other threads.
void BuildSubtree(const builder& b, subtree_job job) {
  std::vector<subtree_job> todo{job};
  std::vector<live_list> lists;
  std::vector<int32_t> links;
  std::vector<int32_t> sizes;
  std::vector<int32_t> slots;
  step_counter steps{*b.run};
  while (!todo.empty()) {
    const subtree_job next = todo.back();
    todo.pop_back();
    RunCall(b, next, lists, links, sizes, slots, steps, [&](const subtree_job& piece) {
      if (b.run->threads > 1 && piece.end - piece.begin >= kTaskFrom) {
        const builder* shared = &b;
        SpawnTask(*b.run, [shared, piece] { BuildSubtree(*shared, piece); });
      } else {
        todo.push_back(piece);
      }
    });
    steps.Step();
  }
}

}  // namespace

split_tree NewSplitTree(std::size_t points, std::size_t nodes, int dim) {
  split_tree t;
  t.n = static_cast<int32_t>(points);
  t.dim = dim;
  t.order = owned_array<int32_t>(points);
  t.start = owned_array<int32_t>(nodes);
  t.stop = owned_array<int32_t>(nodes);
  t.left = owned_array<int32_t>(nodes);
  t.right = owned_array<int32_t>(nodes);
  t.center = owned_array<double>(nodes * static_cast<std::size_t>(dim));
  t.radius = owned_array<double>(nodes);
  return t;
}

split_tree BuildSplitTree(column_view sorted, column_view scratch, array_view<const int32_t> name_of,
                          const run_options& options, const split_tree_probe& probe) {
  const int n = sorted.n;
  const std::size_t points = static_cast<std::size_t>(n);
  split_tree t = NewSplitTree(points, 2 * points - 1, sorted.dim);
  owned_array<int32_t> cut_at(points);
  for (std::size_t i = 0; i < points; ++i) cut_at[i] = -1;

  run_state run(options);
  const builder b{n,
                  sorted.dim,
                  {sorted.value.data, scratch.value.data},
                  {sorted.label.data, scratch.label.data},
                  cut_at.data(),
                  name_of.data,
                  &t,
                  &run,
                  probe.link_after_skips,
                  probe.split_dim.size > 0 ? probe.split_dim.data : nullptr};
  if (n == 1) {
    MakeLeaf(b, 0, 0, 0);
    return t;
  }
  RunTeam(run, [&b, n] { BuildSubtree(b, subtree_job{0, n, 0, 0}); });
  return t;
}
