// The search for well-separated pairs over a split_tree.
//
// Sequentially it is FindWSP's recursion run from an explicit stack: the
// steps still to take, last in first out. With more threads, the calling
// thread takes the first steps alone (most short searches end there); then
// every thread runs a stack of its own, and a thread out of work asks for more.
// The next thread to look (every few hundred steps) hands over the bottom of
// its stack: the steps it would have taken last. Their pairs come right after
// the pairs of the steps it keeps, so a handed-over stack lists into a
// segment of its own, placed right after the giver's; the segments joined in
// that order are the sequential order. Work is thus cut where it turns out to
// be, not where point counts predict it: a tree whose steps all cover many
// points (a deep spine of outliers) is cut into as few pieces as a flat one,
// and a thread is only ever given work when another one has none.
//
// The first failure of any thread stops every thread at its next check. A
// one-thread run would have met the first error in the sequential order,
// which may lie in a segment that was stopped before it got there: the
// search then runs again on the calling thread, counting only, up to where
// the failed segment began, and raises whatever it meets first.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dyad.h"
#include "threads.h"

namespace {

// With v < 0: every pair under node u (FindWSP(u)). Otherwise: the pairs
// between u and v (FindWSP2(u, v)). The search takes each step at most once.
struct search_step {
  int32_t u;
  int32_t v;
};

inline bool SameStep(search_step a, search_step b) { return a.u == b.u && a.v == b.v; }

// A growing array of pairs.
class pair_buffer {
 public:
  pair_buffer() = default;
  pair_buffer(pair_buffer&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  pair_buffer& operator=(pair_buffer&& other) noexcept {
    if (this != &other) {
      CoreFree(data_);
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.data_ = nullptr;
      other.size_ = other.capacity_ = 0;
    }
    return *this;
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
  // The pairs, in a block with room for `total` of them (the size of the
  // result: total >= size()).
  owned_array<node_pair> Release(std::size_t total) {
    if (total != capacity_ && total > 0) {
      data_ = static_cast<node_pair*>(CoreRealloc(data_, total * sizeof(node_pair)));
    }
    owned_array<node_pair> out(data_, total);
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }
  // Drops every pair from `size` on and gives their memory back.
  void ShrinkTo(std::size_t size) {
    if (size == 0) {
      CoreFree(data_);
      data_ = nullptr;
      capacity_ = 0;
    } else {
      data_ = static_cast<node_pair*>(CoreRealloc(data_, size * sizeof(node_pair)));
      capacity_ = size;
    }
    size_ = size;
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

// The steps still to take, last in first out.
class step_stack {
 public:
  explicit step_stack(std::vector<search_step>& storage) : storage_(storage), size_(storage.size()) {}
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const search_step& operator[](std::size_t k) const { return storage_[k]; }
  void Push(int32_t u, int32_t v) {
    if (size_ == storage_.size()) storage_.resize(2 * size_ + 64);
    storage_[size_++] = search_step{u, v};
  }
  search_step Pop() { return storage_[--size_]; }
  // Moves the `count` steps at the bottom into `out`, bottom first.
  void TakeBottom(std::size_t count, std::vector<search_step>& out) {
    out.assign(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(count));
    std::memmove(storage_.data(), storage_.data() + count, (size_ - count) * sizeof(search_step));
    size_ -= count;
  }

 private:
  std::vector<search_step>& storage_;
  std::size_t size_;
};

inline bool IsLeaf(const split_tree& t, int32_t node) { return t.left[node] < 0; }

inline int32_t Size(const split_tree& t, int32_t node) { return t.stop[node] - t.start[node]; }

std::string PointOf(const split_tree& t, int32_t node) {
  return "point " + std::to_string(t.order[t.start[node]]);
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

// A distance or radius at most this (the square root of the smallest normal
// double) was computed from a sum of squares that left the normal range, and
// so was an infinite one.
constexpr double kTiny = 0x1p-511;
constexpr double kLargest = std::numeric_limits<double>::max();

std::string Group(const split_tree& t, int32_t node) {
  const int32_t size = Size(t, node);
  if (size == 1) return PointOf(t, node);
  return "a group of " + std::to_string(size) + " points (" + PointOf(t, node) + " among them)";
}

// A pair the search would accept, measured out of range: unless it is two
// single points (which are separated whatever their distance), its test may
// have been wrong, and the decomposition is refused.
[[gnu::noinline, gnu::cold]] void CheckOutOfRangePair(const split_tree& t, int32_t u, int32_t v, double dist) {
  if (IsLeaf(t, u) && IsLeaf(t, v)) return;
  const bool too_large = !(dist <= kLargest);
  throw std::invalid_argument(Group(t, u) + " and " + Group(t, v) + " cannot be separated: the coordinates are " +
                              (too_large ? "too large" : "too close together") +
                              " for squared distances in double precision; scale them first");
}

// Whether a node under `root` other than a leaf has a radius of at most
// kTiny. The root's subtree is nodes root .. root + 2 * size - 2, and its
// size leaves have radius 0.
bool HasTinyInnerRadius(const split_tree& t, int32_t root) {
  const std::size_t first = static_cast<std::size_t>(root);
  const std::size_t end = first + 2 * static_cast<std::size_t>(Size(t, root)) - 1;
  const double* radius = t.radius.data();
  std::size_t tiny = 0;
  for (std::size_t i = first; i < end; ++i) tiny += radius[i] <= kTiny ? 1 : 0;
  return tiny > static_cast<std::size_t>(Size(t, root));
}

// What every step of one search reads.
struct search_input {
  const split_tree& tree;
  double s;
  // Some inner node has a radius of at most kTiny, so that an accepted
  // pair's larger radius must be checked too.
  bool tiny_radii;
};

// The separation test of FindWSP2, in its order of operations; an accepted
// pair is checked for measures out of range.
template <int kDim, bool kTinyRadii>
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
  const double dist = std::sqrt(sum);
  const double gap = dist - (rmax + rmax);
  if (!(gap > rmax * s)) return false;
  // Without tiny inner radii, rmax is 0 (two leaves) or above kTiny; an
  // infinite rmax is never accepted.
  if (!(dist > kTiny && dist <= kLargest) || (kTinyRadii && !(rmax > kTiny))) {
    CheckOutOfRangePair(t, u, v, dist);
  }
  return true;
}

// The node of a pair that is not separated whose children replace it: u if
// its radius is the larger, else v.
inline bool SplitsFirst(const split_tree& t, int32_t u, int32_t v) {
  return t.radius[u] > t.radius[v];
}

// Looks at the stack after every step it takes off, for nothing.
struct no_watch {
  static constexpr bool kActive = false;
  void operator()(step_stack&, search_step) {}
};

// FindWSP(u) or FindWSP2(u, v) for every step on `todo`, in the recursion's
// order; emit(u, v) for every separated pair, watch(todo, step) for every
// step taken off.
template <int kDim, bool kTinyRadii, class Emit, class Watch>
void Search(const split_tree& t, double s, step_stack& todo, step_counter& steps, Emit emit, Watch watch) {
  const int32_t* left = t.left.data();
  const int32_t* right = t.right.data();
  while (!todo.empty()) {
    const search_step step = todo.Pop();
    if constexpr (Watch::kActive) watch(todo, step);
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
    if (Separated<kDim, kTinyRadii>(t, u, v, s)) {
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

template <bool kTinyRadii, class Emit, class Watch>
void SearchAnyDim(const search_input& in, step_stack& todo, step_counter& steps, Emit emit, Watch watch) {
  switch (in.tree.dim) {
    case 1: Search<1, kTinyRadii>(in.tree, in.s, todo, steps, emit, watch); break;
    case 2: Search<2, kTinyRadii>(in.tree, in.s, todo, steps, emit, watch); break;
    case 3: Search<3, kTinyRadii>(in.tree, in.s, todo, steps, emit, watch); break;
    default: Search<0, kTinyRadii>(in.tree, in.s, todo, steps, emit, watch); break;
  }
}

template <class Emit, class Watch>
void RunSearch(const search_input& in, step_stack& todo, step_counter& steps, Emit emit, Watch watch) {
  if (in.tiny_radii) {
    SearchAnyDim<true>(in, todo, steps, emit, watch);
  } else {
    SearchAnyDim<false>(in, todo, steps, emit, watch);
  }
}

search_input Input(const split_tree& tree, int32_t u, int32_t v, double s) {
  return search_input{tree, s, HasTinyInnerRadius(tree, u) || (v >= 0 && HasTinyInnerRadius(tree, v))};
}

// ---- the search on one thread ------------------------------------------------

owned_array<node_pair> SearchOnCallingThread(const search_input& in, search_step first, run_state& run) {
  std::vector<search_step> storage{first};
  step_stack todo(storage);
  step_counter steps{run};
  pair_buffer pairs;
  auto emit = [&pairs](int32_t u, int32_t v) { pairs.Append(u, v); };
  no_watch watch;
  RunSearch(in, todo, steps, emit, watch);
  return pairs.Release(pairs.size());
}

// Thrown by a rerun that reached the step it was to stop at.
struct reached_stop {};

// Throws reached_stop when the search is about to take the step `stop`.
struct stop_watch {
  static constexpr bool kActive = true;
  search_step stop;
  void operator()(step_stack&, search_step step) {
    if (SameStep(step, stop)) throw reached_stop{};
  }
};

// The search from `first` on the calling thread, listing nothing, up to
// (not including) the step `stop`; throws reached_stop there.
void RerunUntil(const search_input& in, search_step first, search_step stop, const run_options& options) {
  run_state run(run_options{1, options.stop_requested, options.stop_data});
  std::vector<search_step> storage{first};
  step_stack todo(storage);
  step_counter steps{run};
  auto emit = [](int32_t, int32_t) {};
  stop_watch watch{stop};
  RunSearch(in, todo, steps, emit, watch);
}

// ---- the search on a team ----------------------------------------------------

// Pairs listed by one stack, and where they go in the sequential order.
struct segment {
  pair_buffer pairs;
  search_step first{0, -1};  // the first step it took
  int32_t next = -1;         // the segment after it
};

// A stack of steps waiting for a thread, bottom first, and its segment.
struct job {
  std::size_t segment = 0;
  std::vector<search_step> steps;
  pair_buffer pairs;  // listed before the job was handed to the team
};

// A thread looks whether another waits for work every this many steps.
constexpr int kStepsPerLook = 256;
// At most this many segments per thread: each costs a buffer and a join.
constexpr std::size_t kSegmentsPerThread = 16;

struct team_search {
  team_search(const search_input& in, run_state& run, std::size_t most_segments)
      : in(in), run(run), most_segments(most_segments) {
    segments.reserve(most_segments);  // never moves: threads hold their segment
  }

  const search_input& in;
  run_state& run;
  const std::size_t most_segments;

  std::mutex mutex;  // guards what follows, up to `wanted`
  std::condition_variable wake;
  std::vector<segment> segments;  // [0]: the first step's
  std::vector<job> waiting;
  std::size_t idle = 0;           // threads waiting for a job
  std::size_t unfinished = 0;     // jobs waiting or running
  bool failed = false;
  std::size_t failed_segment = 0;
  std::exception_ptr failure;     // the first failure

  // idle - waiting.size(): threads that asked for work and got none yet.
  std::atomic<std::size_t> wanted{0};

  void UpdateWanted() {
    wanted.store(idle > waiting.size() ? idle - waiting.size() : 0, std::memory_order_relaxed);
  }
};

// Estimated work of a step: the points under u for the pairs under u, and
// the points of the smaller node for the pairs between two nodes (a point
// far from a large node is separated from it in a few steps, however large).
inline std::size_t Weight(const split_tree& t, search_step step) {
  const int32_t u = Size(t, step.u);
  if (step.v < 0) return static_cast<std::size_t>(u);
  const int32_t v = Size(t, step.v);
  return static_cast<std::size_t>(u < v ? u : v);
}

// How many steps from the bottom of the stack to hand over: about half its
// weight, keeping at least the top step.
std::size_t StepsToHandOver(const split_tree& t, const step_stack& todo) {
  std::size_t total = 0;
  for (std::size_t k = 0; k < todo.size(); ++k) total += Weight(t, todo[k]);
  std::size_t count = 0;
  std::size_t weight = 0;
  while (count + 1 < todo.size() && 2 * weight < total) weight += Weight(t, todo[count++]);
  return count;
}

// Hands the bottom of `todo` over as a new job if a thread waits for one.
void HandOver(team_search& team, std::size_t from, step_stack& todo) {
  if (todo.size() < 2) return;
  const std::lock_guard<std::mutex> lock(team.mutex);
  if (team.idle <= team.waiting.size() || team.failed || team.segments.size() == team.most_segments) return;
  team.waiting.reserve(team.waiting.size() + 1);
  job handed;
  handed.segment = team.segments.size();
  todo.TakeBottom(StepsToHandOver(team.in.tree, todo), handed.steps);
  team.segments.emplace_back();
  segment& giver = team.segments[from];
  segment& taken = team.segments.back();
  taken.first = handed.steps.back();
  taken.next = giver.next;
  giver.next = static_cast<int32_t>(handed.segment);
  team.waiting.push_back(std::move(handed));
  ++team.unfinished;
  team.UpdateWanted();
  team.wake.notify_one();
}

// Every kStepsPerLook steps: hands work over if a thread waits for it.
struct hand_over_watch {
  static constexpr bool kActive = true;
  team_search& team;
  std::size_t from;
  int left = kStepsPerLook;
  void operator()(step_stack& todo, search_step) {
    if (--left > 0) return;
    left = kStepsPerLook;
    if (team.wanted.load(std::memory_order_relaxed) > 0) HandOver(team, from, todo);
  }
};

// Runs a job's stack to its end into its segment, handing work over on the
// way. The pairs grow in a buffer of the thread's own, not beside other
// threads' in the segments' array, where every append would take the cache
// line from the others.
void RunJob(team_search& team, job& j) {
  step_stack todo(j.steps);
  step_counter steps{team.run};
  pair_buffer pairs = std::move(j.pairs);
  auto emit = [&pairs](int32_t u, int32_t v) { pairs.Append(u, v); };
  hand_over_watch watch{team, j.segment};
  RunSearch(team.in, todo, steps, emit, watch);
  const std::lock_guard<std::mutex> lock(team.mutex);
  team.segments[j.segment].pairs = std::move(pairs);
}

// Waits for a job; false once every job has finished or the run failed. The
// calling thread keeps answering stop requests while it waits.
bool TakeJob(team_search& team, job& j, bool is_caller) {
  std::unique_lock<std::mutex> lock(team.mutex);
  ++team.idle;
  team.UpdateWanted();
  while (team.waiting.empty() && team.unfinished > 0 && !team.failed) {
    if (!is_caller) {
      team.wake.wait(lock);
      continue;
    }
    team.wake.wait_for(lock, std::chrono::milliseconds(2));
    lock.unlock();
    CheckStop(team.run);
    lock.lock();
  }
  --team.idle;
  if (team.waiting.empty() || team.failed) {
    team.UpdateWanted();
    return false;
  }
  j = std::move(team.waiting.back());
  team.waiting.pop_back();
  team.UpdateWanted();
  return true;
}

void FinishJob(team_search& team) {
  const std::lock_guard<std::mutex> lock(team.mutex);
  if (--team.unfinished == 0) team.wake.notify_all();
}

// Keeps the current exception as the team's failure unless it has one, and
// stops every thread.
void Fail(team_search& team, std::size_t segment) {
  {
    const std::lock_guard<std::mutex> lock(team.mutex);
    if (!team.failed) {
      team.failed = true;
      team.failed_segment = segment;
      team.failure = std::current_exception();
    }
  }
  team.run.failed.store(true);
  team.wake.notify_all();
}

// One thread of the team: jobs until there are none. The calling thread
// starts with the first step's job.
void Work(team_search& team, job& first) {
  const bool is_caller = std::this_thread::get_id() == team.run.caller;
  job j;
  std::size_t current = 0;
  try {
    bool have = is_caller;
    if (is_caller) j = std::move(first);
    if (!have) have = TakeJob(team, j, is_caller);
    while (have) {
      current = j.segment;
      RunJob(team, j);
      FinishJob(team);
      have = TakeJob(team, j, is_caller);
    }
  } catch (...) {
    Fail(team, current);
  }
}

// Joins that copy fewer pairs than this stay on the calling thread.
constexpr std::size_t kJoinOnTeamFrom = std::size_t{1} << 20;

// The segments' pairs in order, in the first segment's block grown to hold
// them all; every other segment is copied from its end and shrunk as it
// goes, so that each pair is held twice only briefly.
owned_array<node_pair> JoinInOrder(std::vector<segment>& segments, run_state& run) {
  std::vector<pair_buffer*> order;
  std::vector<std::size_t> offset;
  std::size_t total = 0;
  for (int32_t k = 0; k >= 0; k = segments[k].next) {
    order.push_back(&segments[k].pairs);
    offset.push_back(total);
    total += segments[k].pairs.size();
  }
  const std::size_t to_copy = total - order[0]->size();
  owned_array<node_pair> out = order[0]->Release(total);
  constexpr std::size_t kChunk = 1 << 16;
  auto copy = [&](int k) {
    pair_buffer& from = *order[k + 1];
    node_pair* to = out.data() + offset[k + 1];
    for (std::size_t end = from.size(); end > 0;) {
      const std::size_t begin = end > kChunk ? end - kChunk : 0;
      std::memcpy(to + begin, from.data() + begin, (end - begin) * sizeof(node_pair));
      from.ShrinkTo(begin);
      end = begin;
    }
  };
  const int copies = static_cast<int>(order.size()) - 1;
  // A few megabytes copy in less time than a team takes to gather.
  if (to_copy < kJoinOnTeamFrom) {
    for (int k = 0; k < copies; ++k) copy(k);
  } else {
    RunTeam(run, [&] { ForEachTask(run, copies, copy); });
  }
  return out;
}

// The calling thread searches alone for this many steps first: a search
// that ends within them (a millisecond or two) never gathers a team.
constexpr int kStepsAlone = 1 << 16;

// Thrown once the steps alone are taken, the next step back on the stack.
struct paused {};

struct pause_watch {
  static constexpr bool kActive = true;
  int left = kStepsAlone;
  void operator()(step_stack& todo, search_step step) {
    if (--left > 0) return;
    todo.Push(step.u, step.v);
    throw paused{};
  }
};

// Runs the first steps of `root` on the calling thread; true if that was
// the whole search, else root holds the steps left and the pairs so far.
bool SearchAlone(const search_input& in, job& root, run_state& run) {
  step_stack todo(root.steps);
  step_counter steps{run};
  pair_buffer& pairs = root.pairs;
  auto emit = [&pairs](int32_t u, int32_t v) { pairs.Append(u, v); };
  try {
    RunSearch(in, todo, steps, emit, pause_watch{});
    return true;
  } catch (const paused&) {
    root.steps.resize(todo.size());
    return false;
  }
}

owned_array<node_pair> SearchOnTeam(const search_input& in, search_step first, run_state& run,
                                    const run_options& options) {
  team_search team(in, run, kSegmentsPerThread * static_cast<std::size_t>(run.threads));
  team.segments.emplace_back();
  team.segments[0].first = first;
  team.unfinished = 1;
  job root{0, {first}, {}};
  if (SearchAlone(in, root, run)) return root.pairs.Release(root.pairs.size());
  OnEveryThread(run, [&] { Work(team, root); });
  if (!team.failure) return JoinInOrder(team.segments, run);

  try {
    std::rethrow_exception(team.failure);
  } catch (const interrupted&) {
    throw;
  } catch (...) {
  }
  // The first error in the sequential order lies before the failed
  // segment's pairs, or is its failure.
  const search_step stop = team.segments[team.failed_segment].first;
  team.segments.clear();
  try {
    RerunUntil(in, first, stop, options);
  } catch (const reached_stop&) {
  }
  std::rethrow_exception(team.failure);
}

}  // namespace

owned_array<node_pair> SearchPairs(const split_tree& tree, int32_t u, int32_t v, double s,
                                   const run_options& options) {
  run_state run(options);
  const search_input in = Input(tree, u, v, s);
  const search_step first{u, v};
  if (run.threads <= 1) return SearchOnCallingThread(in, first, run);
  return SearchOnTeam(in, first, run, options);
}

std::size_t CountPairs(const split_tree& tree, int32_t u, int32_t v, double s) {
  run_state run(run_options{1, nullptr, nullptr});
  const search_input in = Input(tree, u, v, s);
  std::vector<search_step> storage{search_step{u, v}};
  step_stack todo(storage);
  step_counter steps{run};
  std::size_t count = 0;
  auto emit = [&count](int32_t, int32_t) { ++count; };
  no_watch watch;
  RunSearch(in, todo, steps, emit, watch);
  return count;
}
