// The records' list operations: sorting, linking, copying, unlinking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "dyad.h"
#include "test_support.h"

namespace {

using dyad_test::Coords;
using dyad_test::ListIds;
using dyad_test::ListSetIsSound;
using dyad_test::MakePoints;
using dyad_test::SortedLists;

// One sorting case on a single dimension: the values become coordinate 0 of points whose ids are
// their positions.
struct SortCase {
  const char* name;
  std::vector<double> values;  // coordinate 0 of points 0, 1, ...
  std::vector<int> order;      // expected ids from head to tail
};

class SortPointsOrder : public ::testing::TestWithParam<SortCase> {};

// Equal coordinates keep input order, whatever the C library's qsort does.
TEST_P(SortPointsOrder, IsAscendingAndStable) {
  const SortCase& c = GetParam();
  Coords coords;
  for (double v : c.values) coords.push_back({v});
  std::vector<point> points = MakePoints(coords);
  // SortedLists returns one list per dimension over the first n points, and each test releases it
  // with FreeListSet.
  mylist* lists = SortedLists(points, static_cast<int>(points.size()), 1);
  EXPECT_EQ(ListIds(lists[0]), c.order);
  // Besides the order, the list set must pass the helper's soundness check over all the points.
  EXPECT_TRUE(ListSetIsSound(lists, 1, static_cast<int>(points.size())));
  // Sorting leaves each point's sort_dim at the dimension it was sorted by, here the only one.
  for (const point& p : points) EXPECT_EQ(p.sort_dim, 0);
  FreeListSet(lists, 1);
}

// In ties_keep_input_order, 0 (id 3) comes first, then 1 (id 1), then the two 2s in input order,
// ids 0 and 2. In zero_and_negative_zero_are_equal, −1.0 (id 4) leads, and the four zeros of
// either sign follow in input order.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortPointsOrder,
    ::testing::Values(SortCase{"one_point", {4.0}, {0}},
                      SortCase{"ties_keep_input_order", {2.0, 1.0, 2.0, 0.0}, {3, 1, 0, 2}},
                      SortCase{"zero_and_negative_zero_are_equal", {0.0, -0.0, 0.0, -0.0, -1.0}, {4, 0, 1, 2, 3}},
                      SortCase{"negative_zero_first_in_input", {-0.0, 0.0}, {0, 1}},
                      SortCase{"many_ties", {5, 1, 5, 1, 5, 1, 5, 1, 5, 1, 5, 1, 5, 1, 5, 1, 5, 1, 5, 1},
                               {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18}},
                      SortCase{"descending", {3.0, 2.0, 1.0, 0.0}, {3, 2, 1, 0}}),
    [](const ::testing::TestParamInfo<SortCase>& info) { return std::string(info.param.name); });

// Large runs of ties are where an unstable sort shows; compare with a stable
// reference over every dimension.
TEST(SortPoints, MatchesStableSortOnLargeSetsWithTies) {
  // A fixed seed keeps the data, and so any failure, the same from run to run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(0, 9);
  const int n = 5000;
  const int dim = 3;
  Coords coords(n, std::vector<double>(dim));
  for (auto& c : coords)
    for (double& x : c) x = value(rng) == 0 ? -0.0 : value(rng);
  std::vector<point> points = MakePoints(coords);
  mylist* lists = SortedLists(points, n, dim);
  for (int d = 0; d < dim; ++d) {
    std::vector<int> expected(n);
    for (int i = 0; i < n; ++i) expected[i] = i;
    // std::stable_sort with operator< treats −0.0 and 0.0 as equal and keeps input order among
    // ties. That is the order the lists must reproduce.
    std::stable_sort(expected.begin(), expected.end(),
                     [&](int a, int b) { return coords[a][d] < coords[b][d]; });
    EXPECT_EQ(ListIds(lists[d]), expected) << "dimension " << d;
  }
  EXPECT_TRUE(ListSetIsSound(lists, dim, n));
  FreeListSet(lists, dim);
}

// The driver sorts copies of the points laid out in another order; ties must
// still follow the input positions, which the copies carry as ids.
TEST(SortPointsById, BreaksTiesByIdWhateverThePositions) {
  // The positions hold ids 4, 2, 0, 3, 1, so array order and id order differ.
  std::vector<point> points = MakePoints({{2.0, 1.0}, {1.0, 1.0}, {2.0, 0.0}, {-0.0, 1.0}, {0.0, 3.0}});
  const std::vector<int> ids = {4, 2, 0, 3, 1};
  for (int i = 0; i < 5; ++i) points[i].id = ids[i];
  // The headers are value-initialized, so head, tail and block start out null.
  mylist lists[2] = {};
  // SortPointsById is called once per dimension on the array directly, and each call fills its own
  // list.
  for (int d = 0; d < 2; ++d) SortPointsById(points.data(), 5, d, &lists[d]);
  // In dimension 0, −0.0 (id 3) and 0.0 (id 1) tie and come out as ids 1, 3. The two 2.0s, ids 4
  // and 0, come out as 0, 4.
  EXPECT_EQ(ListIds(lists[0]), (std::vector<int>{1, 3, 2, 0, 4}));
  // In dimension 1, the three 1.0s (ids 4, 2 and 3) come out as 2, 3, 4, between 0.0 (id 0) and
  // 3.0 (id 1).
  EXPECT_EQ(ListIds(lists[1]), (std::vector<int>{0, 2, 3, 4, 1}));
  EXPECT_TRUE(ListSetIsSound(lists, 2, 5));
  // Each list's elements are one allocation that begins at its head, so freeing the head releases
  // them.
  for (mylist& list : lists) std::free(list.head);
}

TEST(SortPoints, SortsOnlyTheFirstNPoints) {
  std::vector<point> points = MakePoints({{3.0}, {1.0}, {2.0}, {0.0}});
  mylist* lists = SortedLists(points, 3, 1);
  // The values 3, 1, 2 give ids 1, 2, 0. Point 3, at 0.0, would have come first had it been
  // sorted.
  EXPECT_EQ(ListIds(lists[0]), (std::vector<int>{1, 2, 0}));
  // Point 3 is never linked, so its link for dimension 0 stays null.
  EXPECT_EQ(points[3].links[0], nullptr);
  FreeListSet(lists, 1);
}

TEST(ListEltCompare, ReadsTheSortDimensionOfTheFirstPoint) {
  std::vector<point> points = MakePoints({{1.0, 5.0}, {2.0, 4.0}, {-0.0, 4.0}, {0.0, 4.0}});
  list_elt a{nullptr, nullptr, &points[0]};
  list_elt b{nullptr, nullptr, &points[1]};
  // Both points start with sort_dim 0, and 1.0 < 2.0.
  EXPECT_LT(ListEltCompare(&a, &b), 0);
  EXPECT_GT(ListEltCompare(&b, &a), 0);
  points[0].sort_dim = 1;
  // Changing only the first point's sort_dim makes the comparison use coordinate 1 of both points.
  // That compares 5.0 with 4.0, so the sign flips.
  EXPECT_GT(ListEltCompare(&a, &b), 0);
  list_elt neg_zero{nullptr, nullptr, &points[2]};
  list_elt zero{nullptr, nullptr, &points[3]};
  // −0.0 and 0.0 compare as equal, not as ordered.
  EXPECT_EQ(ListEltCompare(&neg_zero, &zero), 0);
}

TEST(DoubleLink, LinksInArrayOrderAndLeavesPtAndBlock) {
  list_elt elts[3];
  // The marker is only compared as an address and is never read as a point. It shows that
  // DoubleLink leaves pt untouched.
  point* marker = reinterpret_cast<point*>(&elts[1]);
  for (list_elt& e : elts) e.pt = marker;
  // The block is set to a sentinel so the test can see that DoubleLink does not touch it.
  list_elt sentinel{};
  mylist list{&sentinel, nullptr, nullptr};
  DoubleLink(elts, 3, &list);
  EXPECT_EQ(list.head, &elts[0]);
  EXPECT_EQ(list.tail, &elts[2]);
  EXPECT_EQ(list.block, &sentinel);
  EXPECT_EQ(elts[0].prev, nullptr);
  EXPECT_EQ(elts[0].next, &elts[1]);
  EXPECT_EQ(elts[1].prev, &elts[0]);
  EXPECT_EQ(elts[2].next, nullptr);
  for (const list_elt& e : elts) EXPECT_EQ(e.pt, marker);

  list_elt single;
  // A one-element array makes that element both head and tail, with no neighbours.
  DoubleLink(&single, 1, &list);
  EXPECT_EQ(list.head, &single);
  EXPECT_EQ(list.tail, &single);
  EXPECT_EQ(single.prev, nullptr);
  EXPECT_EQ(single.next, nullptr);
}

struct DeleteCase {
  const char* name;
  int n;
  int removed;                 // id of the point unlinked
  std::vector<int> remaining;  // ids left, head to tail, in both lists
};

class DeletePointCase : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(DeletePointCase, UnlinksFromEveryListAndKeepsTheElementsOwnLinks) {
  const DeleteCase& c = GetParam();
  Coords coords;
  // Both lists ascend in id order.
  for (int i = 0; i < c.n; ++i) coords.push_back({static_cast<double>(i), 10.0 * i});
  std::vector<point> points = MakePoints(coords);
  mylist* lists = SortedLists(points, c.n, 2);
  point& p = points[c.removed];
  // The removed point's element in list 0 and its neighbours are saved. This lets the test check
  // afterwards that unlinking leaves the element's own links as they were.
  list_elt* e0 = p.links[0];
  const list_elt* next = e0->next;
  const list_elt* prev = e0->prev;

  // DeletePoint takes the number of dimensions first and unlinks the point from that many lists.
  DeletePoint(2, &p, lists);

  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(ListIds(lists[k]), c.remaining);
    // Removing the only element must leave both ends of each list null.
    if (c.remaining.empty()) {
      EXPECT_EQ(lists[k].head, nullptr);
      EXPECT_EQ(lists[k].tail, nullptr);
    } else {
      // Otherwise the new head and tail must have no outward links.
      EXPECT_EQ(lists[k].head->prev, nullptr);
      EXPECT_EQ(lists[k].tail->next, nullptr);
    }
  }
  EXPECT_EQ(e0->next, next);
  EXPECT_EQ(e0->prev, prev);
  // The point still refers to its unlinked element.
  EXPECT_EQ(p.links[0], e0);
  // With no points left there is nothing for the soundness check to cover, so it runs only when
  // points remain.
  if (!c.remaining.empty()) EXPECT_TRUE(ListSetIsSound(lists, 2, c.n - 1));
  FreeListSet(lists, 2);
}

// The four cases cover unlinking at the head, the tail and the middle, and the case where head and
// tail are one element.
INSTANTIATE_TEST_SUITE_P(Cases, DeletePointCase,
                         ::testing::Values(DeleteCase{"head", 4, 0, {1, 2, 3}},
                                           DeleteCase{"tail", 4, 3, {0, 1, 2}},
                                           DeleteCase{"middle", 4, 2, {0, 1, 3}},
                                           DeleteCase{"only_element", 1, 0, {}}),
                         [](const ::testing::TestParamInfo<DeleteCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ListCopy, CopiesListOrderAndClearsTagsOfExactlyTheCopiedPoints) {
  std::vector<point> points = MakePoints({{2.0}, {0.0}, {3.0}, {1.0}});
  mylist* lists = SortedLists(points, 4, 1);  // ids 1, 3, 0, 2
  mylist marker{};
  // Every tag is set to a marker first, so the cleared tags show exactly which points the copy
  // touched.
  for (point& p : points) p.tag = &marker;
  // The links are recorded to show that copying builds new elements rather than repointing the
  // points' own.
  const std::vector<list_elt*> links_before = {points[0].links[0], points[1].links[0],
                                               points[2].links[0], points[3].links[0]};

  mylist copy{};
  // A count of 2 copies the first two elements from the head, ids 1 and 3.
  ListCopy(&lists[0], &copy, 2);
  EXPECT_EQ(ListIds(copy), (std::vector<int>{1, 3}));
  // Unlike the sorted lists, the copy owns no block.
  EXPECT_EQ(copy.block, nullptr);
  EXPECT_EQ(copy.head->prev, nullptr);
  EXPECT_EQ(copy.tail->next, nullptr);
  EXPECT_EQ(points[1].tag, nullptr);
  EXPECT_EQ(points[3].tag, nullptr);
  EXPECT_EQ(points[0].tag, &marker);
  EXPECT_EQ(points[2].tag, &marker);
  // The source list keeps its order and length.
  EXPECT_EQ(ListIds(lists[0]), (std::vector<int>{1, 3, 0, 2}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(points[i].links[0], links_before[i]);
  // The copy's elements are one allocation that starts at its head.
  std::free(copy.head);

  mylist whole{};
  // A count equal to the list length copies the whole list in the same order.
  ListCopy(&lists[0], &whole, 4);
  EXPECT_EQ(ListIds(whole), ListIds(lists[0]));
  std::free(whole.head);
  FreeListSet(lists, 1);
}

TEST(FreeListSet, ReleasesEveryBlockAndTheHeaders) {
  // Leaks here show under the sanitizer build.
  std::vector<point> points = MakePoints({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}});
  // Three dimensions give three lists over two points. FreeListSet must release what all three
  // hold, plus the header array.
  mylist* lists = SortedLists(points, 2, 3);
  FreeListSet(lists, 3);
}

}  // namespace
