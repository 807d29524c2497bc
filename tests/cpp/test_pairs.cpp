// The pair decomposition: separation test, pair search, leaf collection, and
// the diagnostic printers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dyad.h"
#include "test_support.h"

namespace {

using dyad_test::Coords;
using dyad_test::MakePoints;
using dyad_test::RandomCoords;
using dyad_test::SortedLists;
using dyad_test::Tree;
using dyad_test::TestNode;
using Ids = std::vector<int>;
using Pairs = std::vector<std::pair<Ids, Ids>>;

// Turns one-dimensional values into coordinate rows, so point i has coordinate xs[i].
Coords Line(std::vector<double> xs) {
  Coords c;
  for (double x : xs) c.push_back({x});
  return c;
}

// ---- separation test ---------------------------------------------------------

struct WellsepCase {
  const char* name;
  std::vector<double> u_center;
  double u_radius;
  std::vector<double> v_center;
  double v_radius;
  int dim;
  double s;
  bool separated;
  double distance;
  double ratio;
};

class Wellsep : public ::testing::TestWithParam<WellsepCase> {};

// The same case runs again with u and v swapped. Both the decision and the reported numbers must
// be independent of order.
TEST_P(Wellsep, DecidesAndReportsDistanceAndRatioInEitherOrder) {
  const WellsepCase& c = GetParam();
  TestNode u(c.u_center, c.u_radius);
  TestNode v(c.v_center, c.v_radius);
  // The outputs start at −9, so the checks prove that wellsep writes both.
  double distance = -9.0;
  double ratio = -9.0;
  EXPECT_EQ(wellsep(&u.node, &v.node, c.s, c.dim, distance, ratio), c.separated);
  EXPECT_EQ(distance, c.distance);
  EXPECT_EQ(ratio, c.ratio);
  EXPECT_EQ(wellsep(&v.node, &u.node, c.s, c.dim, distance, ratio), c.separated);
  EXPECT_EQ(distance, c.distance);
  EXPECT_EQ(ratio, c.ratio);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The ratios fit distance / larger radius − 2, with separation when ratio > s. For example, 5 / 1
// − 2 = 3, so s = 2.5 separates and s = 3 does not. Two leaves report −1 and separate for any s.
// Zero dimensions or equal centers give distance 0 and ratio −2. A NaN s fails the comparison.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wellsep,
    ::testing::Values(
        WellsepCase{"two_leaves_any_s", {0, 0}, 0, {3, 4}, 0, 2, 1e300, true, 5.0, -1.0},
        WellsepCase{"two_leaves_negative_s", {0, 0}, 0, {3, 4}, 0, 2, -4, true, 5.0, -1.0},
        WellsepCase{"gap_above_threshold", {0}, 1.0, {5}, 0.5, 1, 2.5, true, 5.0, 3.0},
        WellsepCase{"gap_equal_is_not_separated", {0}, 1.0, {5}, 0.5, 1, 3.0, false, 5.0, 3.0},
        WellsepCase{"gap_below_threshold", {0}, 1.0, {5}, 0.5, 1, 4.0, false, 5.0, 3.0},
        WellsepCase{"dim_zero_below_minus_two", {}, 1.0, {}, 0.0, 0, -2.5, true, 0.0, -2.0},
        WellsepCase{"dim_zero_at_minus_two", {}, 1.0, {}, 0.0, 0, -2.0, false, 0.0, -2.0},
        WellsepCase{"equal_centers", {1, 1}, 2.0, {1, 1}, 1.0, 2, -2.0, false, 0.0, -2.0},
        WellsepCase{"nan_s", {0}, 1.0, {5}, 0.5, 1, kNaN, false, 5.0, 3.0}),
    [](const ::testing::TestParamInfo<WellsepCase>& info) { return std::string(info.param.name); });

// ---- pair search ---------------------------------------------------------------

Pairs Search(const Tree& t, double s, int* count = nullptr) {
  PairList result;
  // FindWSP appends to result and returns how many pairs it added.
  const int found = FindWSP(t.root, s, t.dim, result);
  if (count != nullptr) *count = found;
  return result;
}

TEST(FindWSP, WorkedExampleOfFourPointsWithTies) {
  Tree t(Line({0, 1, 2, 3}), 1);
  int count = 0;
  // {3, 2} (center 2.5, radius 0.5) lies 2.5 from {0}: 2.5 / 0.5 − 2 = 3 > 2, so they form one
  // pair. Against {1} the distance is 1.5, giving a ratio of 1, so {3, 2} splits into {3}{1} and
  // {2}{1}.
  EXPECT_EQ(Search(t, 2.0, &count),
            (Pairs{{{3}, {2}}, {{1}, {0}}, {{3}, {1}}, {{2}, {1}}, {{3, 2}, {0}}}));
  // The five pairs cover 1 + 1 + 1 + 1 + 2 = 6 point pairs, which is all 4 · 3 / 2 of them.
  EXPECT_EQ(count, 5);
}

TEST(FindWSP, TwoClustersOfTwo) {
  Tree t(Line({0, 1, 10, 11}), 1);
  EXPECT_EQ(Search(t, 2.0), (Pairs{{{3}, {2}}, {{1}, {0}}, {{3, 2}, {1, 0}}}));
}

TEST(FindWSP, OnePointHasNoPairs) {
  Tree t({{1, 2}}, 2);
  int count = -1;
  EXPECT_TRUE(Search(t, 1.0, &count).empty());
  // The count is written as 0, not left at −1.
  EXPECT_EQ(count, 0);
}

TEST(FindWSP, TwoPointsFormOnePairForEveryFiniteS) {
  Tree t({{0, 0}, {1, 0}}, 2);
  // Two leaves separate for every s, including 0 and negative values.
  for (double s : {0.0, -5.0, 1.0, 1e300}) EXPECT_EQ(Search(t, s), (Pairs{{{1}, {0}}})) << s;
}

TEST(FindWSP, AppendsAfterWhatTheListHoldsAndCountsOnlyItsOwn) {
  Tree t(Line({0, 1, 10, 11}), 1);
  // The list already holds one pair, which the search must keep in front and leave out of its
  // count.
  PairList result{{{7}, {8}}};
  EXPECT_EQ(FindWSP(t.root, 2.0, 1, result), 3);
  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0], (std::pair<Ids, Ids>{{7}, {8}}));
}

TEST(FindWSP, DeepTreesDoNotExhaustTheStack) {
  // Each split takes off the largest one or two points: a spine over 500 deep.
  // (From 2^-500 to 2^499: every square stays a normal double.)
  Coords c;
  for (int i = 0; i < 1000; ++i) c.push_back({std::ldexp(1.0, i - 500)});
  Tree t(c, 1);
  int depth = 0;
  // The walk follows left children only and counts the depth of that spine.
  for (const tree_node* x = t.root; x->left != nullptr; x = x->left) ++depth;
  EXPECT_GE(depth, 500);
  const Pairs pairs = Search(t, 2.0);
  // Every point pair must be covered exactly once: insert fails on a repeat, and the final size
  // must be 1000 · 999 / 2 = 499500.
  std::set<std::pair<int, int>> covered;
  for (const auto& [a, b] : pairs)
    for (int i : a)
      for (int j : b) EXPECT_TRUE(covered.insert({std::min(i, j), std::max(i, j)}).second);
  EXPECT_EQ(covered.size(), 1000u * 999u / 2u);
}

TEST(FindWSP2, ALeafAgainstAnInnerNodeSplitsTheInnerNodeInEitherPosition) {
  Tree t(Line({0, 1, 2, 3}), 1);
  tree_node* b = t.root->left;                // {3, 2}
  tree_node* leaf_of_1 = t.root->right->left;  // point 1.0
  PairList first;
  // The leaf of point 1 and {3, 2} are not separated at s = 2, since 1.5 / 0.5 − 2 = 1. The inner
  // node therefore splits into two single pairs.
  EXPECT_EQ(FindWSP2(leaf_of_1, b, 2.0, 1, first), 2);
  EXPECT_EQ(first, (Pairs{{{1}, {3}}, {{1}, {2}}}));
  PairList second;
  // Swapping the arguments swaps the sides within each pair, but the same node is split.
  EXPECT_EQ(FindWSP2(b, leaf_of_1, 2.0, 1, second), 2);
  EXPECT_EQ(second, (Pairs{{{3}, {1}}, {{2}, {1}}}));
}

// Collects nodes in preorder. Every inner node here has two children, so only left is tested.
void CollectNodes(tree_node* node, std::vector<tree_node*>& out) {
  out.push_back(node);
  if (node->left != nullptr) {
    CollectNodes(node->left, out);
    CollectNodes(node->right, out);
  }
}

Ids IdsBelow(tree_node* node) {
  std::vector<point*> leaves;
  dfs(node, leaves);
  Ids ids;
  for (const point* p : leaves) ids.push_back(p->id);
  return ids;
}

// FindWSP2 appends (u's ids, v's ids) exactly when wellsep says the pair is
// separated, and otherwise splits and covers u x v with more pairs.
TEST(FindWSP2, AgreesWithWellsepOnRandomNodePairs) {
  std::mt19937 rng(11);
  for (int dim : {1, 2, 3}) {
    // Dimensions 1 to 3 each get 150 random points from the shared generator.
    Tree t(RandomCoords(rng, 150, dim, dim == 2), dim);
    std::vector<tree_node*> inner;
    std::vector<tree_node*> all;
    CollectNodes(t.root, all);
    for (tree_node* x : all)
      if (x->left != nullptr) inner.push_back(x);
    for (int trial = 0; trial < 300; ++trial) {
      // u is taken from x's left subtree and v from its right, so the two are disjoint nodes of
      // one tree.
      tree_node* x = inner[rng() % inner.size()];
      std::vector<tree_node*> left_nodes, right_nodes;
      CollectNodes(x->left, left_nodes);
      CollectNodes(x->right, right_nodes);
      tree_node* u = left_nodes[rng() % left_nodes.size()];
      tree_node* v = right_nodes[rng() % right_nodes.size()];
      for (double s : {0.0, 1.0, 2.0, 5.0}) {
        double distance, ratio;
        const bool separated = wellsep(u, v, s, dim, distance, ratio);
        PairList result;
        const int count = FindWSP2(u, v, s, dim, result);
        ASSERT_EQ(count, static_cast<int>(result.size()));
        // When the nodes are separated, FindWSP2 must append exactly one pair: all ids below u
        // against all ids below v.
        if (separated) {
          ASSERT_EQ(result, (Pairs{{IdsBelow(u), IdsBelow(v)}}));
        } else {
          // Otherwise there must be at least two pairs, whose sizes multiply to |u| · |v| in
          // total.
          ASSERT_GE(count, 2);
          std::size_t covered = 0;
          for (const auto& [a, b] : result) covered += a.size() * b.size();
          ASSERT_EQ(covered, IdsBelow(u).size() * IdsBelow(v).size());
        }
      }
    }
  }
}

// ---- leaf collection and result pairs -----------------------------------------

TEST(Dfs, AppendsLeavesLeftToRightInBothVariants) {
  Tree t(Line({1, 2, 3, 4, 10}), 1);  // shape [[[3|2]|[1|0]]|4]
  // The vector starts with point 4 to show that dfs appends after it and counts only what it adds.
  std::vector<point*> leaves{&t.points[4]};
  EXPECT_EQ(dfs(t.root, leaves), 5);
  const std::vector<point*> expected{&t.points[4], &t.points[3], &t.points[2],
                                     &t.points[1], &t.points[0], &t.points[4]};
  EXPECT_EQ(leaves, expected);

  std::vector<double*> coords;
  // The coordinate overload collects pointers into each leaf's coordinate storage, in the same
  // leaf order.
  EXPECT_EQ(dfs(t.root, coords), 5);
  ASSERT_EQ(coords.size(), 5u);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(coords[k], expected[k + 1]->coord.data());

  std::vector<point*> one;
  // The root's right child is the single leaf of point 4, at 10.
  EXPECT_EQ(dfs(t.root->right, one), 1);
  EXPECT_EQ(one, std::vector<point*>{&t.points[4]});
}

TEST(SaveIndices, AppendsIdsInListOrder) {
  std::vector<point> pts = MakePoints({{0}, {1}, {2}, {3}});
  std::vector<point*> first{&pts[3], &pts[1]};
  std::vector<point*> second{&pts[2]};
  std::vector<point*> none;
  PairList result;
  // save_indices appends (ids of the first vector, ids of the second), each in vector order.
  save_indices(first, second, result);
  save_indices(none, second, result);
  // An empty first vector still gives a pair, with an empty id list.
  EXPECT_EQ(result, (Pairs{{{3, 1}, {2}}, {{}, {2}}}));
  // The input vectors are read, not consumed.
  EXPECT_EQ(first.size(), 2u);
}

// ---- diagnostic printers -------------------------------------------------------

template <class Print>
std::string Captured(Print print) {
  ::testing::internal::CaptureStdout();
  // Stdout written during print is captured by gtest's internal helpers and returned as one
  // string.
  print();
  return ::testing::internal::GetCapturedStdout();
}

TEST(PrintPoints, WritesEachPointWithBackspacesOverTheLastComma) {
  std::vector<point> pts = MakePoints({{1, 2.5}, {-3, 0}});
  // With n = 0 nothing is printed.
  EXPECT_EQ(Captured([&] { PrintPoints(pts.data(), 0, 2); }), "");
  // Each coordinate prints with six decimals and a trailing ", ". Two backspaces then step back
  // over the last one.
  EXPECT_EQ(Captured([&] { PrintPoints(pts.data(), 1, 2); }), "0: (1.000000, 2.500000, \b\b)\n");
  // With dim 0 the backspaces still follow the opening parenthesis.
  EXPECT_EQ(Captured([&] { PrintPoints(pts.data(), 2, 0); }), "0: (\b\b)\n1: (\b\b)\n");
}

TEST(PrintOrderedPoints, ShowsTheKthSmallestAndLargestWithTheirTags) {
  std::vector<point> pts = MakePoints({{1, 4}, {2, 3}});
  mylist* lists = SortedLists(pts, 2, 2);
  mylist marker{};
  pts[1].tag = &marker;
  std::ostringstream tag;
  tag << &marker;
  const std::string t = tag.str();
  // Line k of each dimension shows the k-th element from the head, then after a tab the k-th from
  // the tail. Each has two-decimal coordinates and its tag; a null tag prints as 0 and the marker
  // as its address.
  EXPECT_EQ(Captured([&] { PrintOrderedPoints(2, lists); }),
            "Dimension 0:\n"
            "0: (1.00, 4.00, 0\t0: (2.00, 3.00, " + t + "\n"
            "1: (2.00, 3.00, " + t + "\t1: (1.00, 4.00, 0\n"
            "--------\n"
            "Dimension 1:\n"
            "0: (2.00, 3.00, " + t + "\t0: (1.00, 4.00, 0\n"
            "1: (1.00, 4.00, 0\t1: (2.00, 3.00, " + t + "\n"
            "--------\n");
  // A dimension count of 0 prints nothing.
  EXPECT_EQ(Captured([&] { PrintOrderedPoints(0, lists); }), "");
  FreeListSet(lists, 2);
}

TEST(PrintTree, PreOrderWithChildrenTwoSpacesIn) {
  Tree two({{0, 0}, {1, 0}}, 2);
  // An inner node prints as <center, radius>. Its children follow two spaces further in, with the
  // point (1, 0) first.
  EXPECT_EQ(Captured([&] { PrintTree(two.root, 2, 0); }),
            "<(0.50, 0.00), 0.50>\n  (1.00, 0.00)LEAF\n  (0.00, 0.00)LEAF\n");
  Tree line(Line({1, 2, 3}), 1);
  EXPECT_EQ(Captured([&] { PrintTree(line.root, 1, 0); }),
            "<(2.00), 1.00>\n  (3.00)LEAF\n  <(1.50), 0.50>\n    (2.00)LEAF\n    (1.00)LEAF\n");
  Tree leaf({{1, 2}}, 2);
  EXPECT_EQ(Captured([&] { PrintTree(leaf.root, 2, 0); }), "(1.00, 2.00)LEAF\n");
  // A starting indent of 2 gives four spaces, two per level.
  EXPECT_EQ(Captured([&] { PrintTree(leaf.root, 2, 2); }), "    (1.00, 2.00)LEAF\n");
  Tree three({{0, 0, 0}, {2, 4, 6}}, 3);
  EXPECT_EQ(Captured([&] { PrintTree(three.root, 3, 0); }),
            "<(1.00, 2.00, 3.00), 3.74>\n  (2.00, 4.00, 6.00)LEAF\n  (0.00, 0.00, 0.00)LEAF\n");
}

TEST(UpperBound, ClosedForm) {
  EXPECT_EQ(upper_bound(2, 1, 1.0), 28.0);
  EXPECT_NEAR(upper_bound(2, 2, 0.0), 363.7056, 1e-4);
  // With first argument 1, upper_bound gives 0 in every dimension tried, for any s.
  for (int d : {0, 1, 3}) EXPECT_EQ(upper_bound(1, d, 2.5), 0.0) << d;
  EXPECT_EQ(upper_bound(5, 0, 1.0), 8.0);
}

}  // namespace
