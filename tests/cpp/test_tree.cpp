// The fair split tree: split search, node bounds and construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "dyad.h"
#include "test_support.h"

namespace {

using dyad_test::Coords;
using dyad_test::ListSetIsSound;
using dyad_test::MakePoints;
using dyad_test::RandomCoords;
using dyad_test::Shape;
using dyad_test::SortedLists;
using dyad_test::Tree;

// Everything a read-only operation must leave as it found it.
struct ListSnapshot {
  // Copies of every element reached by walking each list from head to tail, all lists in a row, so
  // a relinked, reordered or dropped element shows up as a mismatch.
  std::vector<list_elt> elements;
  std::vector<mylist> headers;
  std::vector<mylist*> tags;

  ListSnapshot(const mylist* lists, int dim, const std::vector<point>& points) {
    for (int k = 0; k < dim; ++k) {
      headers.push_back(lists[k]);
      for (const list_elt* e = lists[k].head; e != nullptr; e = e->next) elements.push_back(*e);
    }
    // Tags are recorded per point in input order, so a tag written or cleared by the call under
    // test is caught even if the lists are untouched.
    for (const point& p : points) tags.push_back(p.tag);
  }
  // Only the links, the point pointer, and each header's block, head and tail are compared; other
  // fields may change without failing the check.
  bool operator==(const ListSnapshot& o) const {
    auto same_elt = [](const list_elt& a, const list_elt& b) {
      return a.next == b.next && a.prev == b.prev && a.pt == b.pt;
    };
    auto same_list = [](const mylist& a, const mylist& b) {
      return a.block == b.block && a.head == b.head && a.tail == b.tail;
    };
    // The four-iterator form of std::equal is false when the lengths differ, so a list that gained
    // or lost elements fails even if the common prefix matches.
    return std::equal(elements.begin(), elements.end(), o.elements.begin(), o.elements.end(), same_elt) &&
           std::equal(headers.begin(), headers.end(), o.headers.begin(), o.headers.end(), same_list) &&
           tags == o.tags;
  }
};

// One FindSplit case: input points plus the dimension, side and side count the call must report.
struct SplitCase {
  const char* name;
  Coords points;
  int split_dim;
  HALF half;
  int count;
};

class FindSplitCase : public ::testing::TestWithParam<SplitCase> {};

TEST_P(FindSplitCase, ReportsDimensionEndAndCountAndChangesNothing) {
  const SplitCase& c = GetParam();
  std::vector<point> points = MakePoints(c.points);
  // The dimension is read from the first point, so every case needs at least one point.
  const int dim = static_cast<int>(c.points[0].size());
  const int n = static_cast<int>(points.size());
  mylist* lists = SortedLists(points, n, dim);
  mylist marker{};
  // Point 0 gets a non-null tag so the snapshot can show that FindSplit leaves it as it was.
  points[0].tag = &marker;  // a set tag must survive too
  const ListSnapshot before(lists, dim, points);

  // Values FindSplit never reports, so a call that writes nothing fails the expectations.
  HALF half = static_cast<HALF>(-1);
  int split_dim = -1;
  int count = -1;
  FindSplit(lists, dim, &half, &split_dim, &count);

  EXPECT_EQ(split_dim, c.split_dim);
  EXPECT_EQ(half, c.half);
  EXPECT_EQ(count, c.count);
  EXPECT_TRUE(before == ListSnapshot(lists, dim, points));
  FreeListSet(lists, dim);
}

const double kOneUp = std::nextafter(1.0, 2.0);     // 1.0000000000000002
const double kTwoUp = std::nextafter(kOneUp, 2.0);  // 1.0000000000000004

// Per case, t is lo + spread/2 in the widest dimension and the smaller side is reported, with
// LOWER on a tie. For example, zero_five_ten gives t = 5, with {0,5} below and {5,10} above, 2
// each, so LOWER, 2. And upper_takes_points_on_t gives t = 5, with 3 below and 2 above, so UPPER,
// 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindSplitCase,
    ::testing::Values(
        SplitCase{"two_points", {{0}, {1}}, 0, LOWER, 1},
        SplitCase{"point_on_t_goes_with_the_reported_side", {{1}, {2}, {3}}, 0, LOWER, 2},
        SplitCase{"zero_five_ten", {{0}, {5}, {10}}, 0, LOWER, 2},
        SplitCase{"upper_takes_points_on_t", {{0}, {4}, {5}, {10}}, 0, UPPER, 2},
        SplitCase{"ties_at_the_low_end", {{1}, {1}, {1}, {5}}, 0, UPPER, 1},
        SplitCase{"t_is_head_plus_half_spread", {{0.1}, {0.3}, {0.5}}, 0, UPPER, 1},
        SplitCase{"far_outlier", {{0}, {1}, {2}, {3}, {4}, {100}}, 0, UPPER, 1},
        SplitCase{"widest_dimension", {{0, 0}, {1, 1}, {3, 5}}, 1, UPPER, 1},
        SplitCase{"tie_goes_to_the_lower_dimension", {{0, 0, 0}, {2, 1, 2}}, 0, LOWER, 1},
        SplitCase{"one_ulp_apart_t_on_the_lower", {{1.0}, {kOneUp}}, 0, LOWER, 1},
        SplitCase{"one_ulp_apart_t_on_the_upper", {{kOneUp}, {kTwoUp}}, 0, UPPER, 1},
        SplitCase{"input_order_is_not_list_order", {{10}, {0}, {4}, {5}}, 0, UPPER, 2}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// Every dimension has zero spread, so there is no split to report.
TEST(FindSplit, RefusesASetWhosePointsCoincide) {
  std::vector<point> points = MakePoints({{2, 3}, {2, 3}, {2, 3}});
  mylist* lists = SortedLists(points, 3, 2);
  HALF half;
  int split_dim;
  int count;
  EXPECT_THROW(FindSplit(lists, 2, &half, &split_dim, &count), std::invalid_argument);
  FreeListSet(lists, 2);
}

// 1e308 - (-1e308) exceeds the largest double, so the spread overflows to infinity.
TEST(FindSplit, RefusesASpreadThatOverflows) {
  std::vector<point> points = MakePoints({{-1e308}, {1e308}});
  mylist* lists = SortedLists(points, 2, 1);
  HALF half;
  int split_dim;
  int count;
  EXPECT_THROW(FindSplit(lists, 1, &half, &split_dim, &count), std::invalid_argument);
  FreeListSet(lists, 1);
}

struct Bounds {
  std::vector<double> center;
  double radius;
};

// The center is prefilled with -7.0 so a coordinate FindCenter fails to write is visible. The
// snapshot also checks that FindCenter only reads the lists.
Bounds CenterOf(const Coords& coords) {
  std::vector<point> points = MakePoints(coords);
  const int dim = static_cast<int>(coords[0].size());
  mylist* lists = SortedLists(points, static_cast<int>(points.size()), dim);
  const ListSnapshot before(lists, dim, points);
  std::vector<double> center(dim, -7.0);
  tree_node node{};
  node.center = center.data();
  FindCenter(lists, &node, dim);
  EXPECT_TRUE(before == ListSnapshot(lists, dim, points));
  FreeListSet(lists, dim);
  return {center, node.radius};
}

TEST(FindCenter, CenterAndHalfDiagonalOfTheBox) {
  // The box (0,0)-(3,4) has half extents 1.5 and 2, so the radius is sqrt(2.25 + 4) = 2.5.
  const Bounds b = CenterOf({{0, 0}, {3, 4}});
  EXPECT_EQ(b.center, (std::vector<double>{1.5, 2.0}));
  EXPECT_EQ(b.radius, 2.5);

  const Bounds line = CenterOf({{1}, {2}, {3}, {4}, {10}});
  EXPECT_EQ(line.center, std::vector<double>{5.5});
  EXPECT_EQ(line.radius, 4.5);
}

TEST(FindCenter, CenterIsTheMeanOfTheEndsNotTheSplitValue) {
  // (0.1 + 0.5) * 0.5 rounds to exactly 0.3, while 0.4 * 0.5 + 0.1 rounds just above it, so the
  // two formulas disagree on the same ends.
  const Bounds b = CenterOf({{0.1}, {0.5}});
  EXPECT_EQ(b.center[0], 0.3);
  std::vector<point> points = MakePoints({{0.1}, {0.3}, {0.5}});
  // The split search on the same ends puts t one ulp above: 0.3 goes left of it.
  mylist* lists = SortedLists(points, 3, 1);
  HALF half;
  int split_dim;
  int count;
  FindSplit(lists, 1, &half, &split_dim, &count);
  EXPECT_EQ(half, UPPER);
  EXPECT_EQ(count, 1);
  FreeListSet(lists, 1);
}

TEST(FindCenter, AFlatDimensionAddsNothingToTheRadius) {
  // The half extents are 1, 0 and 0, so the radius is sqrt(1) = 1.
  const Bounds b = CenterOf({{1, 5, 0}, {3, 5, 0}});
  EXPECT_EQ(b.center, (std::vector<double>{2, 5, 0}));
  EXPECT_EQ(b.radius, 1.0);
}

TEST(FindCenter, DimZeroWritesOnlyTheRadius) {
  double center = -7.0;
  tree_node node{};
  node.center = &center;
  node.radius = 3.0;
  // With no dimensions, the lists are not needed and the radius is reset to 0 while the center is
  // left as it was.
  FindCenter(nullptr, &node, 0);
  EXPECT_EQ(node.radius, 0.0);
  EXPECT_EQ(center, -7.0);
}

// ---- tree construction -------------------------------------------------------

TEST(BuildTree, OnePointIsALeaf) {
  Tree t({{1.0, 2.5}}, 2);
  EXPECT_EQ(t.root->left, nullptr);
  EXPECT_EQ(t.root->right, nullptr);
  EXPECT_EQ(t.root->leaf_point, &t.points[0]);
  EXPECT_EQ(t.root->num_points, 1);
  EXPECT_EQ(t.root->radius, 0.0);
  EXPECT_EQ(t.root->center[0], 1.0);
  EXPECT_EQ(t.root->center[1], 2.5);
}

TEST(BuildTree, TwoPointsTheLowerIsSplitOffToTheRight) {
  // Dimension 0 splits at t = 3, with one point on each side; the tie picks the lower side, point
  // 1, which becomes the right child.
  Tree t({{5.0, 0.0}, {1.0, 0.0}}, 2);
  EXPECT_EQ(Shape(t.root), "[0|1]");
  EXPECT_EQ(t.root->num_points, 2);
  EXPECT_EQ(t.root->leaf_point, nullptr);
}

TEST(BuildTree, ThreePointsOnALine) {
  // Root t = 2 gives {1,2} and {2,3}, a tie, so the lower pair {0,1} goes right. That pair splits
  // at 1.5, sending point 0 right.
  Tree t({{1}, {2}, {3}}, 1);
  EXPECT_EQ(Shape(t.root), "[2|[1|0]]");
  EXPECT_EQ(t.root->center[0], 2.0);
  EXPECT_EQ(t.root->radius, 1.0);
  EXPECT_EQ(t.root->right->num_points, 2);
  EXPECT_EQ(t.root->right->center[0], 1.5);
  EXPECT_EQ(t.root->right->radius, 0.5);
}

TEST(BuildTree, AChainOfSplitsInOneCall) {
  // Root t = 5.5 takes off {10} alone. Then {1..4} splits at 2.5 into two pairs, with the lower
  // pair going right, and each pair sends its lower point right.
  Tree t({{1}, {2}, {3}, {4}, {10}}, 1);
  EXPECT_EQ(Shape(t.root), "[[[3|2]|[1|0]]|4]");
  EXPECT_EQ(t.root->num_points, 5);
  EXPECT_EQ(t.root->center[0], 5.5);
  EXPECT_EQ(t.root->radius, 4.5);
  const tree_node* second = t.root->left;
  EXPECT_EQ(second->num_points, 4);
  EXPECT_EQ(second->center[0], 2.5);
  EXPECT_EQ(second->radius, 1.5);
}

TEST(BuildTree, PiecesAreDealtSortedInEveryDimension) {
  // The piece {(0,3), (1,0)} splits in dimension 1, which works only if its
  // dimension-1 list runs (1,0), (0,3); the remainder's runs (10,1), (9,2).
  Tree t({{0, 3}, {1, 0}, {9, 2}, {10, 1}}, 2);
  EXPECT_EQ(Shape(t.root), "[[3|2]|[0|1]]");
  EXPECT_EQ(t.root->center[0], 5.0);
  EXPECT_EQ(t.root->center[1], 1.5);
  EXPECT_EQ(t.root->radius, std::sqrt(25.0 + 2.25));
}

// ---- invariants on random sets, against a brute-force split --------------------

std::vector<int> LeafIds(const tree_node* node) {
  // Leaves are listed left subtree first, then right.
  if (node->leaf_point != nullptr) return {node->leaf_point->id};
  std::vector<int> ids = LeafIds(node->left);
  const std::vector<int> right = LeafIds(node->right);
  ids.insert(ids.end(), right.begin(), right.end());
  return ids;
}

// The side a fair split takes off the set `ids`, found by brute force without lists.
std::vector<int> ExpectedSide(const Coords& c, std::vector<int> ids, int dim) {
  // Starting below zero ensures dimension 0 is chosen even when every spread is zero. The strict >
  // keeps the lowest dimension on ties.
  double best = -1.0;
  int d = 0;
  for (int i = 0; i < dim; ++i) {
    double lo = c[ids[0]][i], hi = lo;
    for (int id : ids) lo = std::min(lo, c[id][i]), hi = std::max(hi, c[id][i]);
    if (hi - lo > best) best = hi - lo, d = i;
  }
  double lo = c[ids[0]][d];
  for (int id : ids) lo = std::min(lo, c[id][d]);
  // t is formed as half spread plus low end; the 0.1, 0.3, 0.5 case shows this rounding differs
  // from the mean of the ends.
  const double t = best * 0.5 + lo;
  std::vector<int> below, above;
  for (int id : ids) {
    if (c[id][d] <= t) below.push_back(id);
    if (c[id][d] >= t) above.push_back(id);
  }
  // Points equal to t count on both sides. On equal sizes the lower side wins, matching LOWER.
  std::vector<int> side = below.size() <= above.size() ? below : above;
  std::sort(side.begin(), side.end());
  return side;
}

// Checks every node under `node`. A node's split depends on its set alone, so
// the whole shape follows from the brute-force split of each node's points.
void CheckSubtree(const tree_node* node, const Coords& c, int dim) {
  std::vector<int> ids = LeafIds(node);
  // ASSERT failures here return only from this call; the recursive callers go on checking their
  // own nodes.
  ASSERT_EQ(node->num_points, static_cast<int>(ids.size()));
  if (node->leaf_point != nullptr) {
    ASSERT_EQ(node->left, nullptr);
    ASSERT_EQ(node->right, nullptr);
    ASSERT_EQ(node->radius, 0.0);
    for (int i = 0; i < dim; ++i) ASSERT_EQ(node->center[i], node->leaf_point->coord[i]);
    return;
  }
  ASSERT_NE(node->left, nullptr);
  ASSERT_NE(node->right, nullptr);
  // The box read off the lists' ends equals the box of the node's points
  // only if every list handed down was sorted.
  double sum = 0.0;
  for (int i = 0; i < dim; ++i) {
    double lo = c[ids[0]][i], hi = lo;
    for (int id : ids) lo = std::min(lo, c[id][i]), hi = std::max(hi, c[id][i]);
    // Exact equality requires the node's center to be computed as (hi + lo) * 0.5 from the true
    // extremes of its points.
    ASSERT_EQ(node->center[i], (hi + lo) * 0.5);
    const double e = (hi - lo) * 0.5;
    // The sum is accumulated in this order so the recomputed radius can be compared exactly.
    sum = e * e + sum;
  }
  ASSERT_EQ(node->radius, std::sqrt(sum));
  for (int id : ids) {
    double d2 = 0.0;
    for (int i = 0; i < dim; ++i) d2 += (c[id][i] - node->center[i]) * (c[id][i] - node->center[i]);
    // The slack of 1e-12 relative absorbs rounding in recomputing each distance from the center.
    ASSERT_LE(std::sqrt(d2), node->radius * (1 + 1e-12));
  }
  // The right child must hold exactly the side a fair split takes off this node's points.
  std::vector<int> side = LeafIds(node->right);
  std::sort(side.begin(), side.end());
  ASSERT_EQ(side, ExpectedSide(c, ids, dim));
  CheckSubtree(node->right, c, dim);
  CheckSubtree(node->left, c, dim);
}

struct RandomSet {
  int n;
  int dim;
  bool grid;
};

class BuildTreeInvariants : public ::testing::TestWithParam<RandomSet> {};

TEST_P(BuildTreeInvariants, HoldOnRandomSets) {
  const RandomSet& r = GetParam();
  // The seed is derived from the parameters, so each instance draws its own reproducible sets.
  std::mt19937 rng(1000 * r.n + 10 * r.dim + r.grid);
  for (int trial = 0; trial < 5; ++trial) {
    const Coords c = RandomCoords(rng, r.n, r.dim, r.grid);
    Tree t(c, r.dim);
    std::vector<int> ids = LeafIds(t.root);
    std::sort(ids.begin(), ids.end());
    // After sorting, the leaf ids must be exactly 0..n-1, so each point sits in one leaf.
    for (int i = 0; i < r.n; ++i) ASSERT_EQ(ids[i], i);
    CheckSubtree(t.root, c, r.dim);
  }
}

// Grid sets force shared coordinates and ties at t. For example, {8,1,true} grows the grid side to
// 16, so 8 distinct integers are drawn from 0..15.
INSTANTIATE_TEST_SUITE_P(Sets, BuildTreeInvariants,
                         ::testing::Values(RandomSet{2, 1, false}, RandomSet{50, 1, false},
                                           RandomSet{300, 2, false}, RandomSet{300, 2, true},
                                           RandomSet{200, 3, true}, RandomSet{300, 4, false},
                                           RandomSet{250, 5, true}, RandomSet{8, 1, true}));

TEST(BuildTree, ThousandsOfPointsReleaseEverything) {
  // Leaves no leak under the sanitizer build.
  std::mt19937 rng(3);
  // Tree's destructor hands the whole tree to FreeTree.
  Tree t(RandomCoords(rng, 4000, 3, false), 3);
  EXPECT_EQ(t.root->num_points, 4000);
}

TEST(FreeTree, AcceptsNullAndPartTrees) {
  FreeTree(nullptr);
  // calloc zeroes the node, so its unset children and leaf pointer are null.
  tree_node* root = static_cast<tree_node*>(std::calloc(1, sizeof(tree_node)));
  root->center = static_cast<double*>(std::malloc(sizeof(double)));
  root->left = static_cast<tree_node*>(std::calloc(1, sizeof(tree_node)));
  FreeTree(root);  // inner node without a right child, leaf without center
}

}  // namespace
