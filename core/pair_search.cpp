// The search for well-separated pairs over a split_tree.
//
// Sequentially it is FindWSP's recursion run from an explicit stack. With
// more threads the tree is cut into jobs: the pairs under a node are those
// under its left child, then those under its right child, then those between
// the two children; the pairs between two nodes that are not separated are
// those of the split node's first child, then its second's. Each large job
// becomes such a list of smaller ones, each small job lists its pairs into
// its own buffer, and the buffers are joined in the jobs' order, which is the
// sequential order.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dyad.h"
#include "threads.h"

namespace {

// Jobs on fewer points than this run sequentially.
constexpr int32_t kJobFrom = 1 << 14;

// With v < 0: every pair under node u (FindWSP(u)). Otherwise: the pairs
// between u and v (FindWSP2(u, v)).
struct search_step {
  int32_t u;
  int32_t v;
};

// A growing array of pairs.
class pair_buffer {
 public:
  pair_buffer() = default;
  pair_buffer(pair_buffer&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  pair_buffer(const pair_buffer&) = delete;
  pair_buffer& operator=(const pair_buffer&) = delete;
  ~pair_buffer() { CoreFree(data_); }

  void Append(int32_t u, int32_t v) {
    if (size_ == capacity_) Grow();
    data_[size_++] = node_pair{u, v};
  }
  std::size_t size() const { return size_; }
  const node_pair* data() const { return data_; }
  owned_array<node_pair> Release() {
    if (size_ > 0 && size_ < capacity_) {
      data_ = static_cast<node_pair*>(CoreRealloc(data_, size_ * sizeof(node_pair)));
    }
    owned_array<node_pair> out(data_, size_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }

 private:
  void Grow() {
    const std::size_t capacity = capacity_ < 256 ? 256 : 2 * capacity_;
    data_ = static_cast<node_pair*>(CoreRealloc(data_, capacity * sizeof(node_pair)));
    capacity_ = capacity;
  }
  node_pair* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The separation test of FindWSP2, in its order of operations.
template <int kDim>
inline bool Separated(const split_tree& t, int32_t u, int32_t v, double s) {
  const int dim = kDim > 0 ? kDim : t.dim;
  const double ru = t.radius[u];
  const double rv = t.radius[v];
  const double rmax = rv > ru ? rv : ru;
  const double* cu = t.center.data() + static_cast<std::size_t>(u) * dim;
  const double* cv = t.center.data() + static_cast<std::size_t>(v) * dim;
  double sum = 0.0;
  for (int i = 0; i < dim; ++i) {
    const double diff = cu[i] - cv[i];
    sum = sum + diff * diff;
  }
  const double gap = std::sqrt(sum) - (rmax + rmax);
  return gap > rmax * s;
}

inline bool IsLeaf(const split_tree& t, int32_t node) { return t.left[node] < 0; }

inline int32_t Size(const split_tree& t, int32_t node) { return t.stop[node] - t.start[node]; }

std::string PointOf(const split_tree& t, int32_t leaf) {
  return "point " + std::to_string(t.order[t.start[leaf]]);
}

// The search must split `leaf`, which has no children: the pair's points are
// distinct (checked up front) but their distance underflowed to 0.
[[noreturn]] void ThrowInseparable(const split_tree& t, int32_t leaf, int32_t other) {
  if (IsLeaf(t, other)) {
    const bool in_order = t.order[t.start[leaf]] < t.order[t.start[other]];
    throw std::invalid_argument(
        PointOf(t, in_order ? leaf : other) + " and " + PointOf(t, in_order ? other : leaf) +
        " cannot be separated: they are distinct, but so close together that their "
        "distance underflows to 0 in double precision");
  }
  throw std::invalid_argument(PointOf(t, leaf) +
                              " cannot be separated from its neighbours: the points are so close "
                              "together that their distances underflow to 0 in double precision");
}

// The node of a pair that is not separated whose children replace it: u if
// its radius is the larger, else v.
inline bool SplitsFirst(const split_tree& t, int32_t u, int32_t v) {
  return t.radius[u] > t.radius[v];
}

// The steps still to take, last in first out, in storage that the caller
// keeps from one search to the next.
class step_stack {
 public:
  explicit step_stack(std::vector<search_step>& storage) : storage_(storage) {}
  bool empty() const { return size_ == 0; }
  void Push(int32_t u, int32_t v) {
    if (size_ == storage_.size()) storage_.resize(2 * size_ + 64);
    storage_[size_++] = search_step{u, v};
  }
  search_step Pop() { return storage_[--size_]; }

 private:
  std::vector<search_step>& storage_;
  std::size_t size_ = 0;
};

// FindWSP(u) or FindWSP2(u, v) from an explicit stack, in the recursion's
// order; emit(u, v) for every separated pair.
template <int kDim, class Emit>
void Search(const split_tree& t, search_step first, double s, std::vector<search_step>& storage,
            step_counter& steps, Emit emit) {
  const int32_t* left = t.left.data();
  const int32_t* right = t.right.data();
  step_stack todo(storage);
  todo.Push(first.u, first.v);
  while (!todo.empty()) {
    const search_step step = todo.Pop();
    const int32_t u = step.u;
    const int32_t v = step.v;
    steps.Step();
    if (v < 0) {
      if (left[u] < 0) continue;
      todo.Push(left[u], right[u]);
      todo.Push(right[u], -1);
      todo.Push(left[u], -1);
      continue;
    }
    if (Separated<kDim>(t, u, v, s)) {
      emit(u, v);
      continue;
    }
    if (SplitsFirst(t, u, v)) {
      if (left[u] < 0) ThrowInseparable(t, u, v);
      todo.Push(right[u], v);
      todo.Push(left[u], v);
    } else {
      if (left[v] < 0) ThrowInseparable(t, v, u);
      todo.Push(u, right[v]);
      todo.Push(u, left[v]);
    }
  }
}

template <class Emit>
void SearchAnyDim(const split_tree& t, search_step first, double s, std::vector<search_step>& todo,
                  step_counter& steps, Emit emit) {
  switch (t.dim) {
    case 1: Search<1>(t, first, s, todo, steps, emit); break;
    case 2: Search<2>(t, first, s, todo, steps, emit); break;
    case 3: Search<3>(t, first, s, todo, steps, emit); break;
    default: Search<0>(t, first, s, todo, steps, emit); break;
  }
}

// The pairs of one job: its own, or its parts' in order.
struct segment {
  pair_buffer pairs;
  std::vector<segment> parts;
  std::exception_ptr inseparable;  // met by this job; reported if it is the first
};

struct search_job_context {
  const split_tree& tree;
  double s;
  run_state& run;
};

void RunSequentially(const search_job_context& c, search_step step, segment& out) {
  std::vector<search_step> todo;
  step_counter steps{c.run};
  try {
    SearchAnyDim(c.tree, step, c.s, todo, steps,
                 [&out](int32_t u, int32_t v) { out.pairs.Append(u, v); });
  } catch (const std::invalid_argument&) {
    out.inseparable = std::current_exception();
  }
}

void SearchJob(const search_job_context& c, search_step step, segment& out) {
  const split_tree& t = c.tree;
  const int32_t u = step.u;
  const int32_t v = step.v;
  CheckStop(c.run);
  search_step parts[3];
  std::size_t count;
  if (v < 0) {
    if (IsLeaf(t, u) || Size(t, u) < kJobFrom) return RunSequentially(c, step, out);
    parts[0] = {t.left[u], -1};
    parts[1] = {t.right[u], -1};
    parts[2] = {t.left[u], t.right[u]};
    count = 3;
  } else {
    if (Size(t, u) + Size(t, v) < kJobFrom) return RunSequentially(c, step, out);
    if (Separated<0>(t, u, v, c.s)) return out.pairs.Append(u, v);
    const bool split_u = SplitsFirst(t, u, v);
    if (IsLeaf(t, split_u ? u : v)) return RunSequentially(c, step, out);
    parts[0] = split_u ? search_step{t.left[u], v} : search_step{u, t.left[v]};
    parts[1] = split_u ? search_step{t.right[u], v} : search_step{u, t.right[v]};
    count = 2;
  }
  out.parts.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    segment* part = &out.parts[k];
    const search_step sub = parts[k];
    const search_job_context* shared = &c;
    SpawnTask(c.run, [shared, sub, part] { SearchJob(*shared, sub, *part); });
  }
  WaitForTasks();
}

void CollectSegments(segment& s, std::vector<segment*>& out) {
  if (s.parts.empty()) {
    out.push_back(&s);
    return;
  }
  for (segment& part : s.parts) CollectSegments(part, out);
}

// The segments' pairs one after another.
owned_array<node_pair> Join(std::vector<segment*>& segments, run_state& run) {
  for (segment* s : segments) {
    if (s->inseparable) std::rethrow_exception(s->inseparable);
  }
  std::size_t total = 0;
  std::vector<std::size_t> offset;
  std::vector<std::size_t> holding;  // the segments that hold pairs
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (segments[k]->pairs.size() == 0) continue;
    holding.push_back(k);
    offset.push_back(total);
    total += segments[k]->pairs.size();
  }
  if (holding.size() == 1) return segments[holding[0]]->pairs.Release();
  owned_array<node_pair> out(total);
  RunTeam(run, [&] {
    ForEachTask(run, static_cast<int>(holding.size()), [&](int k) {
      const pair_buffer& pairs = segments[holding[k]]->pairs;
      std::memcpy(out.data() + offset[k], pairs.data(), pairs.size() * sizeof(node_pair));
    });
  });
  return out;
}

}  // namespace

owned_array<node_pair> SearchPairs(const split_tree& tree, int32_t u, int32_t v, double s,
                                   const run_options& options) {
  run_state run(options);
  segment all;
  if (run.threads <= 1) {
    RunSequentially(search_job_context{tree, s, run}, search_step{u, v}, all);
  } else {
    const search_job_context context{tree, s, run};
    RunTeam(run, [&] { SearchJob(context, search_step{u, v}, all); });
  }
  std::vector<segment*> segments;
  CollectSegments(all, segments);
  return Join(segments, run);
}

std::size_t CountPairs(const split_tree& tree, int32_t u, int32_t v, double s) {
  run_state run(run_options{1, nullptr, nullptr});
  std::vector<search_step> todo;
  step_counter steps{run};
  std::size_t count = 0;
  SearchAnyDim(tree, search_step{u, v}, s, todo, steps, [&count](int32_t, int32_t) { ++count; });
  return count;
}
