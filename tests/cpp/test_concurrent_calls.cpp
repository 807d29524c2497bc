// Decompositions run at once from several threads, as the Python module runs
// them for several Python threads without the interpreter lock: each result
// is what a lone call gives, and the calls share nothing that races (run
// under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "dyad.h"

namespace {

// LLVM's OpenMP runtime, which the ThreadSanitizer build uses, aborts on an
// assertion in its allocator when threads that are not its own start teams
// at once; GCC's runtime, which the Python modules use, does not. Under
// LLVM's runtime each caller runs on its own thread alone: the calls still
// run at once, and whatever the core shares between them is still checked.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kTeamsPerCaller = false;
#else
constexpr bool kTeamsPerCaller = true;
#endif
#else
constexpr bool kTeamsPerCaller = true;
#endif

std::vector<double> UniformRows(int n, int dim, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> rows(static_cast<std::size_t>(n) * static_cast<std::size_t>(dim));
  for (double& x : rows) x = unit(rng);
  return rows;
}

// A stop check that never stops, polled as the module polls: on the
// calling thread only, counting its calls in the caller's own state.
bool CountPolls(void* data) {
  ++*static_cast<long*>(data);
  return false;
}

struct call_input {
  int n;
  int dim;
  std::vector<double> rows;
};

template <class T>
std::vector<T> Values(const owned_array<T>& a) {
  return std::vector<T>(a.data(), a.data() + a.size());
}

bool SameArrays(const decomposition& a, const decomposition& b) {
  const split_tree& s = a.tree;
  const split_tree& t = b.tree;
  if (a.pairs.size() != b.pairs.size()) return false;
  for (std::size_t k = 0; k < a.pairs.size(); ++k) {
    if (a.pairs[k].first != b.pairs[k].first || a.pairs[k].second != b.pairs[k].second) return false;
  }
  return Values(s.order) == Values(t.order) && Values(s.start) == Values(t.start) &&
         Values(s.stop) == Values(t.stop) && Values(s.left) == Values(t.left) &&
         Values(s.right) == Values(t.right) && Values(s.center) == Values(t.center) &&
         Values(s.radius) == Values(t.radius);
}

TEST(ConcurrentCalls, FourCallersAtOnceGetWhatLoneCallsGet) {
  // Large enough that a call with two threads starts a team.
  const std::vector<call_input> inputs = {
      {20000, 2, UniformRows(20000, 2, 1)},
      {20000, 2, UniformRows(20000, 2, 2)},
      {12000, 3, UniformRows(12000, 3, 3)},
      {20000, 1, UniformRows(20000, 1, 4)},
  };
  std::vector<decomposition> alone;
  for (const call_input& c : inputs) {
    alone.push_back(Decompose(c.n, c.dim, 2.0, c.rows.data(), static_cast<std::size_t>(c.n),
                              run_options{1, nullptr, nullptr}));
  }
  const std::size_t callers = inputs.size();
  std::vector<std::vector<decomposition>> results(callers);
  std::vector<long> polls(callers, 0);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < callers; ++k) {
    threads.emplace_back([&, k] {
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(callers)) std::this_thread::yield();
      for (int r = 0; r < 2; ++r) {
        const call_input& c = inputs[(k + static_cast<std::size_t>(r)) % callers];
        const run_options options{kTeamsPerCaller ? 1 + r : 1, CountPolls, &polls[k]};
        results[k].push_back(Decompose(c.n, c.dim, 2.0, c.rows.data(), static_cast<std::size_t>(c.n), options));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t k = 0; k < callers; ++k) {
    for (std::size_t r = 0; r < 2; ++r) {
      EXPECT_TRUE(SameArrays(results[k][r], alone[(k + r) % callers])) << "caller " << k << ", call " << r;
    }
    EXPECT_GT(polls[k], 0) << "caller " << k;
  }
}

}  // namespace
