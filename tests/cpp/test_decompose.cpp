// The compact decomposition: the same pairs as run_dyad, the same arrays on
// any number of threads, the tree construction's linked walks, and stopping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dyad.h"
#include "stages.h"
#include "test_support.h"

namespace {

using dyad_test::Coords;
using dyad_test::MakePoints;
using dyad_test::RandomCoords;

std::vector<double> Rows(const Coords& coords) {
  std::vector<double> rows;
  for (const auto& c : coords) rows.insert(rows.end(), c.begin(), c.end());
  return rows;
}

run_options Threads(int threads) { return run_options{threads, nullptr, nullptr}; }

// The ids of every pair, as run_dyad lists them.
PairList Listed(const decomposition& d) {
  PairList out;
  const split_tree& t = d.tree;
  for (std::size_t k = 0; k < d.pairs.size(); ++k) {
    const node_pair p = d.pairs[k];
    out.emplace_back(std::vector<int>(t.order.data() + t.start[p.first], t.order.data() + t.stop[p.first]),
                     std::vector<int>(t.order.data() + t.start[p.second], t.order.data() + t.stop[p.second]));
  }
  return out;
}

template <class T>
std::vector<T> Values(const owned_array<T>& a) {
  return std::vector<T>(a.data(), a.data() + a.size());
}

void ExpectSameArrays(const decomposition& a, const decomposition& b) {
  EXPECT_EQ(Values(a.tree.order), Values(b.tree.order));
  EXPECT_EQ(Values(a.tree.start), Values(b.tree.start));
  EXPECT_EQ(Values(a.tree.stop), Values(b.tree.stop));
  EXPECT_EQ(Values(a.tree.left), Values(b.tree.left));
  EXPECT_EQ(Values(a.tree.right), Values(b.tree.right));
  EXPECT_EQ(Values(a.tree.center), Values(b.tree.center));
  EXPECT_EQ(Values(a.tree.radius), Values(b.tree.radius));
  ASSERT_EQ(a.pairs.size(), b.pairs.size());
  for (std::size_t k = 0; k < a.pairs.size(); ++k) {
    ASSERT_EQ(a.pairs[k].first, b.pairs[k].first) << k;
    ASSERT_EQ(a.pairs[k].second, b.pairs[k].second) << k;
  }
}

struct Set {
  int n;
  int dim;
  bool grid;
  double s;
};

class DecomposeSets : public ::testing::TestWithParam<Set> {};

TEST_P(DecomposeSets, ListsWhatRunDyadListsOnAnyNumberOfThreads) {
  const Set& c = GetParam();
  std::mt19937 rng(7 * c.n + c.dim);
  const Coords coords = RandomCoords(rng, c.n, c.dim, c.grid);
  const std::vector<double> rows = Rows(coords);
  std::vector<point> points = MakePoints(coords);
  const PairList expected = run_dyad(c.n, c.dim, c.s, points);
  const decomposition one = Decompose(c.n, c.dim, c.s, rows.data(), coords.size(), Threads(1));
  EXPECT_EQ(Listed(one), expected);
  for (int threads : {2, 3}) {
    const decomposition more = Decompose(c.n, c.dim, c.s, rows.data(), coords.size(), Threads(threads));
    ExpectSameArrays(one, more);
  }
}

// Large enough for tasks, for dimensions dealt side by side and for a
// search cut into jobs.
INSTANTIATE_TEST_SUITE_P(Sets, DecomposeSets,
                         ::testing::Values(Set{1, 2, false, 2.0}, Set{2, 1, false, 0.0}, Set{500, 2, true, 1.0},
                                           Set{3000, 3, false, 2.0}, Set{100000, 2, false, 2.0},
                                           Set{70000, 1, false, 1.0}, Set{20000, 4, true, 0.5}));

// Trees deep enough, and large enough for a team, whose search steps all
// cover many points: threads must share their work and keep the order.
struct DeepSet {
  const char* name;
  std::vector<double> (*rows)(std::mt19937& rng);
  int dim;
};

// 8,192 uniform points in [0, 1)^3 and 3^k on each axis, k = 1..150: a spine
// of 450 nodes over the cluster.
std::vector<double> SpineOfOutliers(std::mt19937& rng) {
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> rows;
  for (int i = 0; i < 8192 * 3; ++i) rows.push_back(uniform(rng));
  for (int j = 0; j < 3; ++j) {
    for (int k = 1; k <= 150; ++k) {
      for (int i = 0; i < 3; ++i) rows.push_back(i == j ? std::pow(3.0, k) : 0.0);
    }
  }
  return rows;
}

std::vector<double> Cauchy(std::mt19937& rng) {
  std::cauchy_distribution<double> cauchy(0.0, 1.0);
  std::vector<double> rows(2 * 20000);
  for (double& x : rows) x = cauchy(rng);
  return rows;
}

std::vector<double> LogNormal(std::mt19937& rng) {
  std::lognormal_distribution<double> lognormal(0.0, 6.0);
  std::vector<double> rows(2 * 20000);
  for (double& x : rows) x = lognormal(rng);
  return rows;
}

// 20,000 uniform points in [0, 1)^2 with a comb beside them: 2^k on the
// first axis over 3^-k on the second, k = 1..400. Every step of the spine
// covers the whole cluster, and the comb's teeth are separated from it at
// very different depths.
std::vector<double> ClusterAndComb(std::mt19937& rng) {
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> rows(2 * 20000);
  for (double& x : rows) x = uniform(rng);
  for (int k = 1; k <= 400; ++k) rows.insert(rows.end(), {std::exp2(k), std::pow(3.0, -k)});
  return rows;
}

class DeepTrees : public ::testing::TestWithParam<DeepSet> {};

TEST_P(DeepTrees, SameArraysOnOneToFourThreads) {
  const DeepSet& c = GetParam();
  std::mt19937 rng(23);
  const std::vector<double> rows = c.rows(rng);
  const int n = static_cast<int>(rows.size()) / c.dim;
  const decomposition one = Decompose(n, c.dim, 2.0, rows.data(), n, Threads(1));
  for (int threads : {2, 3, 4}) {
    for (int run = 0; run < 3; ++run) {
      ExpectSameArrays(one, Decompose(n, c.dim, 2.0, rows.data(), n, Threads(threads)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, DeepTrees,
                         ::testing::Values(DeepSet{"spine_of_outliers", SpineOfOutliers, 3},
                                           DeepSet{"cauchy", Cauchy, 2}, DeepSet{"log_normal", LogNormal, 2},
                                           DeepSet{"cluster_and_comb", ClusterAndComb, 2}),
                         [](const ::testing::TestParamInfo<DeepSet>& info) { return std::string(info.param.name); });

// The exception a decomposition raises, as its type and message.
std::string Outcome(int n, int dim, const std::vector<double>& rows, int threads) {
  try {
    Decompose(n, dim, 2.0, rows.data(), n, Threads(threads));
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  }
  return "no error";
}

// 1-D points from 2^-1000 to 2^1000: the search meets points too close
// together at once on the left, and lists billions of single pairs on the
// right. Any thread that fails stops the others, and the error is the one
// a single thread meets first.
std::vector<double> PowersOfTwoFarApart() {
  std::vector<double> rows;
  for (int i = 0; i < 100000; ++i) rows.push_back(std::exp2(-1000.0 + 2000.0 * i / 99999));
  return rows;
}

// `points` uniform points in the unit square (from `seed`), then `extra`.
std::vector<double> UniformSquareAnd(int points, unsigned seed, const std::vector<double>& extra) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> rows;
  for (int i = 0; i < 2 * points; ++i) rows.push_back(uniform(rng));
  rows.insert(rows.end(), extra.begin(), extra.end());
  return rows;
}

// Four pairs of points 1e-200 apart on the square's sides: four places
// where the search fails.
std::vector<double> FourInseparablePairs() {
  std::vector<double> pairs;
  for (double side : {0.2, 0.7}) pairs.insert(pairs.end(), {0.0, side, 1e-200, side, side, 0.0, side, 1e-200});
  return UniformSquareAnd(30000, 29, pairs);
}

// Forty pairs of points 1e-200 apart on the right half of the square's
// lower side: the search meets them only after its first steps, on steps
// handed to other threads, in many places at once.
std::vector<double> InseparablePairsLate() {
  std::mt19937 rng(37);
  std::uniform_real_distribution<double> right_half(0.5, 1.0);
  std::vector<double> pairs;
  for (int k = 0; k < 40; ++k) {
    const double x = right_half(rng);
    pairs.insert(pairs.end(), {x, 0.0, x, 1e-200});
  }
  return UniformSquareAnd(60000, 31, pairs);
}

TEST(Decompose, RaisesWhatOneThreadRaisesOnAnyNumberOfThreads) {
  for (const auto& [rows, dim] : {std::pair{PowersOfTwoFarApart(), 1}, std::pair{FourInseparablePairs(), 2},
                                  std::pair{InseparablePairsLate(), 2}}) {
    const int n = static_cast<int>(rows.size()) / dim;
    const std::string one = Outcome(n, dim, rows, 1);
    EXPECT_NE(one.find("cannot be separated"), std::string::npos) << one;
    for (int threads : {2, 3, 4}) {
      for (int run = 0; run < 3; ++run) EXPECT_EQ(Outcome(n, dim, rows, threads), one) << threads << " threads";
    }
  }
}

// The two paths to the search refuse pairs measured out of range alike.
TEST(Decompose, RefusesSquaresOutOfRangeAsRunDyadDoes) {
  const Coords cases[] = {{{6e153}, {2e154}, {3e154}}, {{0.0}, {3e-162}, {6.5e-162}}};
  for (const Coords& coords : cases) {
    std::vector<point> points = MakePoints(coords);
    std::string expected;
    try {
      run_dyad(3, 1, 2.0, points);
    } catch (const std::invalid_argument& e) {
      expected = e.what();
    }
    EXPECT_NE(expected.find("for squared distances in double precision"), std::string::npos) << expected;
    const std::vector<double> rows = Rows(coords);
    for (int threads : {1, 2}) EXPECT_EQ(Outcome(3, 1, rows, threads), "invalid_argument: " + expected);
  }
}

// Linking every call's lists from the start changes the work, never the tree.
TEST(BuildSplitTree, LinkedWalksBuildTheSameTree) {
  std::mt19937 rng(13);
  for (int dim : {2, 3, 5}) {
    for (bool grid : {false, true}) {
      const int n = 3000;
      const Coords coords = RandomCoords(rng, n, dim, grid);
      const std::vector<double> rows = Rows(coords);
      const std::size_t cells = static_cast<std::size_t>(n) * dim;
      split_tree trees[2];
      for (int linked = 0; linked < 2; ++linked) {
        std::vector<double> value(cells), scratch_value(cells);
        std::vector<int32_t> label(cells), scratch_label(cells), names(n);
        for (int i = 0; i < n; ++i) names[i] = i;
        const column_view sorted{n, dim, View(value), View(label)};
        const column_view scratch{n, dim, View(scratch_value), View(scratch_label)};
        SortCoordinates(rows_view{rows.data(), n, dim}, {}, sorted, scratch, Threads(1));
        split_tree_probe probe;
        probe.link_after_skips = linked ? 0 : -1;
        trees[linked] = BuildSplitTree(sorted, scratch, View(names), Threads(1), probe);
      }
      EXPECT_EQ(Values(trees[0].order), Values(trees[1].order));
      EXPECT_EQ(Values(trees[0].right), Values(trees[1].right));
      EXPECT_EQ(Values(trees[0].center), Values(trees[1].center));
      EXPECT_EQ(Values(trees[0].radius), Values(trees[1].radius));
    }
  }
}

// Ties and -0.0 sort as the lists do: ascending value, equal values by id.
TEST(SortCoordinates, EqualValuesKeepIdOrderOnBothPaths) {
  for (int n : {12, 5000}) {  // a comparison sort below 1024 points, a radix sort above
    std::vector<double> rows(n);
    for (int i = 0; i < n; ++i) rows[i] = (i % 3 == 0) ? -0.0 : (i % 3 == 1 ? 0.0 : -1.5 + (i % 7));
    std::vector<double> value(n), scratch_value(n);
    std::vector<int32_t> label(n), scratch_label(n);
    SortCoordinates(rows_view{rows.data(), n, 1}, {}, column_view{n, 1, View(value), View(label)},
                    column_view{n, 1, View(scratch_value), View(scratch_label)}, Threads(1));
    for (int k = 1; k < n; ++k) {
      ASSERT_TRUE(value[k - 1] < value[k] || (value[k - 1] == value[k] && label[k - 1] < label[k])) << k;
    }
    for (int k = 0; k < n; ++k) ASSERT_EQ(std::signbit(value[k]), std::signbit(rows[label[k]]));
  }
}

// A stop check that asks to stop at its k-th poll.
struct stop_after {
  long polls_left;
};

bool StopAfter(void* data) { return --static_cast<stop_after*>(data)->polls_left < 0; }

TEST(Decompose, StopsWhenAskedInEveryStageAndReleasesEverything) {
  std::mt19937 rng(17);
  // Only the calling thread polls: on two threads it takes its share of the
  // steps alone, so the set is large enough that it polls more than the
  // largest count below however the work falls (slowed down by sanitizers).
  const int n = 150000;
  const Coords coords = RandomCoords(rng, n, 2, false);
  const std::vector<double> rows = Rows(coords);
  // Polls come every few thousand steps; these reach the sort, the tree and the search.
  for (int threads : {1, 2}) {
    long stopped = 0;
    for (long polls : {0L, 5L, 40L, 150L, 400L, 1000L}) {
      stop_after state{polls};
      const run_options options{threads, StopAfter, &state};
      try {
        Decompose(n, 2, 2.0, rows.data(), rows.size() / 2, options);
      } catch (const interrupted&) {
        ++stopped;
      }
    }
    EXPECT_GE(stopped, 5) << threads << " threads";
  }
}

TEST(DefaultThreads, ComeFromTheEnvironmentWhenSet) {
  const char* saved = std::getenv("DYAD_NUM_THREADS");
  const std::string old = saved != nullptr ? saved : "";
  const std::pair<const char*, int> good[] = {{"3", 3}, {"0001", 1}, {"00000001", 1}, {"1024", 1024},
                                              {"000000000000000000001024", 1024}};
  for (const auto& [text, threads] : good) {
    setenv("DYAD_NUM_THREADS", text, 1);
    EXPECT_EQ(DefaultThreads(), threads) << text;
  }
  for (const char* bad : {"0", "-2", "two", "", "1025", "3.5", "0000", "001025", "+3", " 3", "3 ", "10000"}) {
    setenv("DYAD_NUM_THREADS", bad, 1);
    EXPECT_THROW(DefaultThreads(), std::invalid_argument) << bad;
  }
  unsetenv("DYAD_NUM_THREADS");
  EXPECT_GE(DefaultThreads(), 1);
  if (saved != nullptr) setenv("DYAD_NUM_THREADS", old.c_str(), 1);
}

}  // namespace
