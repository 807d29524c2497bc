// The graphs a decomposition gives, against brute force over all point
// pairs: the minimum spanning tree edge for edge, the closest pair, the
// spanner's stretch, the single-linkage merges; the same arrays on any
// number of threads; repeated points; stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "dyad.h"

namespace {

// Options that set only the thread count, with no stop check and no data for one, so every call
// below runs to the end.
run_options Threads(int threads) { return run_options{threads, nullptr, nullptr}; }

enum Shape { kUniform, kGrid, kClusters, kHeavyTailed, kRepeats };

// One SmallSets case: the point count n, the coordinates per point dim, and the shape that
// MakeRows draws.
struct Set {
  int n;
  int dim;
  Shape shape;
};

// Rows of n points of the given shape: uniform in the unit cube; integers on
// a small grid (many equal distances, some repeats); clusters at scales 1e-6
// to 1; Cauchy-like heavy tails; a few points repeated many times.
std::vector<double> MakeRows(const Set& c, unsigned seed) {
  // Rows depend only on the shape and the seed, so every thread count in a test sees the same
  // points.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> rows(static_cast<std::size_t>(c.n) * c.dim);
  std::vector<double> center(c.dim);
  double scale = 1.0;
  for (int i = 0; i < c.n; ++i) {
    // Every 50 points a new center is drawn in [0, 100)^dim with scale 10^(-6u) in (1e-6, 1]; for
    // example, u = 0.5 gives clusters 1e-3 wide.
    if (c.shape == kClusters && i % 50 == 0) {
      for (double& x : center) x = uniform(rng) * 100.0;
      scale = std::pow(10.0, -6.0 * uniform(rng));
    }
    for (int j = 0; j < c.dim; ++j) {
      double x = uniform(rng);
      switch (c.shape) {
        case kUniform: break;
        // Each coordinate becomes an integer 0 to 5, so with dim 3 there are only 216 places and
        // 400 points must repeat some.
        case kGrid: x = std::floor(x * 6.0); break;
        case kClusters: x = center[j] + scale * x; break;
        // Since 3.14159 is below pi, the tangent's argument stays inside (-pi/2, pi/2) and every
        // value is finite; x = 0.75 gives about tan(0.785) = 1.
        case kHeavyTailed: x = std::tan(3.14159 * (x - 0.5)); break;
        // Each axis takes one of 0, 0.25, 0.5 or 0.75, so 200 points in 2-D share 16 places.
        case kRepeats: x = std::floor(x * 4.0) * 0.25; break;
      }
      rows[static_cast<std::size_t>(i) * c.dim + j] = x;
    }
  }
  return rows;
}

// Lists each of the n(n-1)/2 pairs once with i < j and sorts them by EdgeBefore, so front() is the
// closest pair under that order's tie rule; n = 600 gives 179,700 edges.
std::vector<weighted_edge> AllEdges(const std::vector<double>& rows, int n, int dim) {
  std::vector<weighted_edge> edges;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      edges.push_back(weighted_edge{RowDistance(&rows[static_cast<std::size_t>(i) * dim],
                                                &rows[static_cast<std::size_t>(j) * dim], dim),
                                    i, j});
    }
  }
  std::sort(edges.begin(), edges.end(), EdgeBefore);
  return edges;
}

// Path halving: each step points x at its grandparent, which shortens later searches.
int32_t Root(std::vector<int32_t>& parent, int32_t x) {
  while (parent[x] != x) x = parent[x] = parent[parent[x]];
  return x;
}

// Kruskal's algorithm over every point pair in EdgeBefore order.
std::vector<weighted_edge> BruteForceTree(const std::vector<double>& rows, int n, int dim) {
  // Each point starts as its own root; with n = 1 no edge is taken and the tree is empty.
  std::vector<int32_t> parent(n);
  for (int i = 0; i < n; ++i) parent[i] = i;
  std::vector<weighted_edge> tree;
  for (const weighted_edge& e : AllEdges(rows, n, dim)) {
    const int32_t a = Root(parent, e.i);
    const int32_t b = Root(parent, e.j);
    if (a != b) {
      // Which root becomes the child does not change the tree, since edges are taken in EdgeBefore
      // order and a pair is joined once.
      parent[a] = b;
      tree.push_back(e);
    }
  }
  return tree;
}

// Lengths are compared with exact equality, so both sides must come from the same RowDistance
// rounding; the index k in a message names the first edge that differs.
void ExpectSameEdges(const owned_array<weighted_edge>& got, const std::vector<weighted_edge>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    ASSERT_EQ(got[k].i, expected[k].i) << k;
    ASSERT_EQ(got[k].j, expected[k].j) << k;
    ASSERT_EQ(got[k].length, expected[k].length) << k;
  }
}

std::vector<weighted_edge> Values(const owned_array<weighted_edge>& a) {
  return std::vector<weighted_edge>(a.data(), a.data() + a.size());
}

class SmallSets : public ::testing::TestWithParam<Set> {};

TEST_P(SmallSets, MinimumSpanningTreeIsKruskalsOverAllPairsOnAnyNumberOfThreads) {
  const Set& c = GetParam();
  // The seed mixes n and dim, so each case gets its own rows and the same rows on every run.
  const std::vector<double> rows = MakeRows(c, 31 * c.n + c.dim);
  const std::vector<weighted_edge> expected = BruteForceTree(rows, c.n, c.dim);
  // The tree on 2 and 3 threads must match the brute-force tree edge for edge and in order, not
  // only in weight.
  for (int threads : {1, 2, 3}) {
    const owned_array<weighted_edge> tree = EuclideanMst(rows.data(), c.n, c.dim, Threads(threads));
    ExpectSameEdges(tree, expected);
  }
}

TEST_P(SmallSets, ClosestPairIsTheFirstOfAllPairs) {
  const Set& c = GetParam();
  // One point has no pair, and ClosestPair refuses it (see RefuseWhatDecomposeRefusesBarRepeats).
  if (c.n < 2) return;
  const std::vector<double> rows = MakeRows(c, 37 * c.n + c.dim);
  const weighted_edge expected = AllEdges(rows, c.n, c.dim).front();
  for (int threads : {1, 2}) {
    const weighted_edge got = ClosestPair(rows.data(), c.n, c.dim, Threads(threads));
    EXPECT_EQ(got.i, expected.i);
    EXPECT_EQ(got.j, expected.j);
    EXPECT_EQ(got.length, expected.length);
  }
}

TEST_P(SmallSets, SpannerPathsAreWithinTTimesEveryDistance) {
  const Set& c = GetParam();
  // Floyd-Warshall costs n^3 steps and n^2 doubles, so larger cases are skipped; n = 400 already
  // takes 64 million steps for each t.
  if (c.n > 400) return;
  const std::vector<double> rows = MakeRows(c, 41 * c.n + c.dim);
  for (double t : {1.5, 2.0, 4.0}) {
    const owned_array<weighted_edge> edges = Spanner(rows.data(), c.n, c.dim, t, Threads(1));
    // Two threads are checked for edge count only; the single-thread edges are the ones checked
    // for stretch.
    EXPECT_EQ(Values(Spanner(rows.data(), c.n, c.dim, t, Threads(2))).size(), edges.size());
    // Shortest paths by Floyd-Warshall.
    const int n = c.n;
    std::vector<double> path(static_cast<std::size_t>(n) * n, std::numeric_limits<double>::infinity());
    for (int i = 0; i < n; ++i) path[static_cast<std::size_t>(i) * n + i] = 0.0;
    for (std::size_t k = 0; k < edges.size(); ++k) {
      const weighted_edge& e = edges[k];
      ASSERT_LT(e.i, e.j);
      // A strict EdgeBefore between neighbours means the edges are sorted and none appears twice.
      if (k > 0) ASSERT_TRUE(EdgeBefore(edges[k - 1], e)) << "sorted, no edge twice: " << k;
      ASSERT_EQ(e.length, RowDistance(&rows[static_cast<std::size_t>(e.i) * c.dim],
                                      &rows[static_cast<std::size_t>(e.j) * c.dim], c.dim));
      // The graph is undirected, so both halves of the matrix get the edge.
      path[static_cast<std::size_t>(e.i) * n + e.j] = path[static_cast<std::size_t>(e.j) * n + e.i] = e.length;
    }
    // The intermediate point k must be the outer loop; moving it inward would stop paths through
    // later points from being found.
    for (int k = 0; k < n; ++k) {
      for (int i = 0; i < n; ++i) {
        const double ik = path[static_cast<std::size_t>(i) * n + k];
        for (int j = 0; j < n; ++j) {
          double& ij = path[static_cast<std::size_t>(i) * n + j];
          ij = std::min(ij, ik + path[static_cast<std::size_t>(k) * n + j]);
        }
      }
    }
    for (const weighted_edge& e : AllEdges(rows, n, c.dim)) {
      // The 1e-12 relative slack covers rounding in summed path lengths: for t = 2 and length 0.5
      // the bound is 1.0 plus 1e-12.
      ASSERT_LE(path[static_cast<std::size_t>(e.i) * n + e.j], t * e.length * (1 + 1e-12))
          << e.i << " " << e.j << " t " << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, SmallSets,
                         ::testing::Values(Set{1, 2, kUniform}, Set{2, 1, kUniform}, Set{300, 1, kUniform},
                                           Set{300, 2, kUniform}, Set{400, 3, kGrid}, Set{200, 2, kGrid},
                                           Set{500, 3, kClusters}, Set{300, 2, kHeavyTailed},
                                           Set{300, 5, kUniform}, Set{200, 2, kRepeats},
                                           Set{600, 4, kClusters}));

// Large enough for the rounds, the sorts and the searches to run on a team.
TEST(EuclideanMst, SameTreeOnAnyNumberOfThreadsAtScale) {
  // Each tree must have n - 1 edges in strict EdgeBefore order before 2 and 3 threads are compared
  // with it.
  for (const Set& c : {Set{60000, 2, kUniform}, Set{30000, 3, kClusters}, Set{40000, 2, kHeavyTailed}}) {
    const std::vector<double> rows = MakeRows(c, 5);
    const owned_array<weighted_edge> one = EuclideanMst(rows.data(), c.n, c.dim, Threads(1));
    ASSERT_EQ(one.size(), static_cast<std::size_t>(c.n - 1));
    for (std::size_t k = 1; k < one.size(); ++k) ASSERT_TRUE(EdgeBefore(one[k - 1], one[k]));
    for (int threads : {2, 3}) {
      ExpectSameEdges(EuclideanMst(rows.data(), c.n, c.dim, Threads(threads)), Values(one));
    }
    // The shortest edge of a minimum spanning tree is a closest pair, so the first tree edge must
    // equal ClosestPair's result.
    const weighted_edge closest = ClosestPair(rows.data(), c.n, c.dim, Threads(2));
    EXPECT_EQ(closest.i, one[0].i);
    EXPECT_EQ(closest.j, one[0].j);
  }
}

// Points a few units in the last place apart, far from 0: a node's center
// (hi + lo) * 0.5 rounds by as much as its radius, so the balls must be
// widened by that rounding, else a pair holding the closest edge is dropped
// (and the rounds never end).
struct UlpLattice {
  double base;
  int n;
  int dim;
};

class UlpLattices : public ::testing::TestWithParam<UlpLattice> {};

TEST_P(UlpLattices, MinimumSpanningTreeAndClosestPairAreExact) {
  const UlpLattice& c = GetParam();
  // Every coordinate is base moved up 0 to 9 steps by nextafter, so all points lie within 9 units
  // in the last place; at 1e6 one unit is 2^-33, about 1.16e-10.
  std::mt19937 rng(c.n + c.dim);
  std::uniform_int_distribution<int> steps(0, 9);
  std::vector<double> rows(static_cast<std::size_t>(c.n) * c.dim);
  for (double& x : rows) {
    x = c.base;
    for (int k = steps(rng); k > 0; --k) x = std::nextafter(x, INFINITY);
  }
  const std::vector<weighted_edge> expected = BruteForceTree(rows, c.n, c.dim);
  const weighted_edge closest = AllEdges(rows, c.n, c.dim).front();
  for (int threads : {1, 2}) {
    ExpectSameEdges(EuclideanMst(rows.data(), c.n, c.dim, Threads(threads)), expected);
    const weighted_edge got = ClosestPair(rows.data(), c.n, c.dim, Threads(threads));
    EXPECT_EQ(got.i, closest.i);
    EXPECT_EQ(got.j, closest.j);
    EXPECT_EQ(got.length, closest.length);
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, UlpLattices,
                         ::testing::Values(UlpLattice{1e6, 3, 1}, UlpLattice{1e6, 10, 1}, UlpLattice{3.0, 40, 1},
                                           UlpLattice{1e15, 60, 2}, UlpLattice{-7e-3, 80, 3},
                                           UlpLattice{1e6, 200, 2}));

TEST(EuclideanMst, RepeatsJoinTheirFirstOccurrenceAtLengthZero) {
  // In 2-D, points 2, 4 and 6 repeat point 0 (point 6 as -0.0), point 3 repeats point 1, and point
  // 5 is (5, 5).
  const std::vector<double> rows = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5, 5, -0.0, 0};
  const owned_array<weighted_edge> tree = EuclideanMst(rows.data(), 7, 2, Threads(1));
  // Edges are {length, i, j}: each repeat joins its first occurrence at zero, the zero-length
  // edges are ordered by i and then j, the unit edge joins 0 and 1, and point 5 joins point 1 at
  // sqrt(41).
  const std::vector<weighted_edge> expected = {{0, 0, 2}, {0, 0, 4}, {0, 0, 6}, {0, 1, 3}, {1, 0, 1},
                                               {RowDistance(&rows[2], &rows[10], 2), 1, 5}};
  ExpectSameEdges(tree, expected);
  const weighted_edge closest = ClosestPair(rows.data(), 7, 2, Threads(1));
  EXPECT_EQ(closest.i, 0);
  EXPECT_EQ(closest.j, 2);
  EXPECT_EQ(closest.length, 0.0);
}

TEST(SingleLinkage, MergesInOrderWithScipysNumbering) {
  // Points 0, 1, 3, 10 on a line.
  const std::vector<weighted_edge> mst = {{1, 0, 1}, {2, 1, 2}, {7, 2, 3}};
  const owned_array<double> z = SingleLinkage(mst.data(), 4, Threads(1));
  // Each row is two cluster ids, the merge length and the new size, and the cluster from row k
  // gets id n + k: {0,1} becomes 4, then 2 with 4 at length 2 gives 5, then 3 with 5 at length 7
  // gives size 4.
  const std::vector<double> expected = {0, 1, 1, 2, 2, 4, 2, 3, 3, 5, 7, 4};
  EXPECT_EQ(std::vector<double>(z.data(), z.data() + z.size()), expected);
}

TEST(Applications, RefuseWhatDecomposeRefusesBarRepeats) {
  // The second point holds a NaN.
  const std::vector<double> bad = {0, 0, 1, NAN};
  EXPECT_THROW(EuclideanMst(bad.data(), 2, 2, Threads(1)), std::invalid_argument);
  EXPECT_THROW(ClosestPair(bad.data(), 2, 2, Threads(1)), std::invalid_argument);
  EXPECT_THROW(Spanner(bad.data(), 2, 2, 2.0, Threads(1)), std::invalid_argument);
  const std::vector<double> one = {0, 0};
  EXPECT_THROW(ClosestPair(one.data(), 1, 2, Threads(1)), std::invalid_argument);
  // Stretch at or below 1, infinite or NaN is refused; 1.0 + 1e-300 rounds to exactly 1.0.
  for (double t : {1.0, 0.5, -2.0, double(INFINITY), double(NAN), 1.0 + 1e-300}) {
    EXPECT_THROW(Spanner(one.data(), 1, 2, t, Threads(1)), std::invalid_argument) << t;
  }
  // The two points are 3.4e308 apart, more than the largest double.
  const std::vector<double> wide = {-1.7e308, 0, 1.7e308, 0};
  EXPECT_THROW(EuclideanMst(wide.data(), 2, 2, Threads(1)), std::invalid_argument);
}

// Short runs merged, and long sorts dealt into buckets, give std::sort's order.
TEST(SortEdges, GivesTheOneSortedOrderOnAnyNumberOfThreads) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> few(0, 1000);
  std::uniform_real_distribution<double> many(0.0, 1e6);
  for (std::size_t count : {std::size_t{1000}, std::size_t{300000}, std::size_t{5000000}}) {
    std::vector<weighted_edge> edges(count);
    for (std::size_t k = 0; k < count; ++k) {
      // Many equal lengths, a wide range of them, and a few zeros.
      const double length = k % 3 == 0 ? few(rng) * 0.125 : (k % 101 == 0 ? 0.0 : many(rng));
      const int32_t i = few(rng);
      // j = i + 1 + k % 100000 keeps i < j.
      edges[k] = weighted_edge{length, i, i + 1 + static_cast<int32_t>(k % 100000)};
    }
    std::vector<weighted_edge> expected = edges;
    std::sort(expected.begin(), expected.end(), EdgeBefore);
    for (int threads : {1, 2, 3}) {
      std::vector<weighted_edge> got = edges;
      SortEdges(got.data(), got.size(), Threads(threads));
      for (std::size_t k = 0; k < count; ++k) {
        ASSERT_TRUE(got[k].length == expected[k].length && got[k].i == expected[k].i && got[k].j == expected[k].j)
            << count << " edges, " << threads << " threads, edge " << k;
      }
    }
  }
}

// Asks to stop at the very first poll.
bool StopNow(void*) { return true; }

TEST(Applications, StopWhenAsked) {
  const Set c{50000, 2, kUniform};
  const std::vector<double> rows = MakeRows(c, 3);
  for (int threads : {1, 2}) {
    const run_options options{threads, StopNow, nullptr};
    EXPECT_THROW(EuclideanMst(rows.data(), c.n, c.dim, options), interrupted);
    EXPECT_THROW(ClosestPair(rows.data(), c.n, c.dim, options), interrupted);
    EXPECT_THROW(Spanner(rows.data(), c.n, c.dim, 2.0, options), interrupted);
  }
  // A complete tree is built without a stop check, so that the stop below reaches SingleLinkage
  // itself.
  const owned_array<weighted_edge> tree = EuclideanMst(rows.data(), c.n, c.dim, Threads(1));
  EXPECT_THROW(SingleLinkage(tree.data(), c.n, run_options{1, StopNow, nullptr}), interrupted);
}

}  // namespace
