// Point sets, list sets and tree walks shared by the core's tests.
#ifndef DYAD_TESTS_CPP_TEST_SUPPORT_H
#define DYAD_TESTS_CPP_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dyad.h"

namespace dyad_test {

using Coords = std::vector<std::vector<double>>;

// Points numbered by position, as the driver numbers them.
inline std::vector<point> MakePoints(const Coords& coords) {
  std::vector<point> points;
  points.reserve(coords.size());
  for (std::vector<double> c : coords) points.emplace_back(c);
  for (std::size_t i = 0; i < points.size(); ++i) points[i].id = static_cast<int>(i);
  return points;
}

// Distinct random points; with `grid`, integers on a grid just large enough to
// hold twice n points, so that many points share coordinates.
inline Coords RandomCoords(std::mt19937& rng, int n, int dim, bool grid) {
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  int side = 2;
  while (std::pow(side, dim) < 2.0 * n) ++side;
  std::uniform_int_distribution<int> small(0, side - 1);
  std::set<std::vector<double>> seen;
  Coords coords;
  while (static_cast<int>(coords.size()) < n) {
    std::vector<double> c(dim);
    for (double& x : c) x = grid ? small(rng) : uniform(rng);
    if (seen.insert(c).second) coords.push_back(c);
  }
  return coords;
}

// The driver's first list set over points[0..n-1], malloc'd, with each list's
// block recorded so that FreeListSet releases it.
inline mylist* SortedLists(std::vector<point>& points, int n, int dim) {
  mylist* lists = static_cast<mylist*>(std::calloc(dim, sizeof(mylist)));
  for (int d = 0; d < dim; ++d) {
    SortPoints(points.data(), n, d, &lists[d]);
    lists[d].block = lists[d].head;
  }
  return lists;
}

// Ids of list `list` from head to tail.
inline std::vector<int> ListIds(const mylist& list) {
  std::vector<int> ids;
  for (const list_elt* e = list.head; e != nullptr; e = e->next) ids.push_back(e->pt->id);
  return ids;
}

// Walks every list of a set and checks what its users rely on: prev/next
// agree, head and tail are the ends, every list holds the same points,
// list k ascends in coordinate k, and each point's links[k] names its element.
inline ::testing::AssertionResult ListSetIsSound(const mylist* lists, int dim, int n) {
  std::multiset<const point*> first_list;
  for (int k = 0; k < dim; ++k) {
    const mylist& list = lists[k];
    if (list.head == nullptr || list.head->prev != nullptr) {
      return ::testing::AssertionFailure() << "list " << k << ": head is not a first element";
    }
    std::multiset<const point*> members;
    int count = 0;
    const list_elt* last = nullptr;
    for (const list_elt* e = list.head; e != nullptr; e = e->next) {
      if (e->prev != last) return ::testing::AssertionFailure() << "list " << k << ": prev/next disagree";
      if (last != nullptr && last->pt->coord[k] > e->pt->coord[k]) {
        return ::testing::AssertionFailure() << "list " << k << " is not ascending";
      }
      if (e->pt->links[k] != e) {
        return ::testing::AssertionFailure() << "list " << k << ": links of point " << e->pt->id
                                             << " do not name its element";
      }
      members.insert(e->pt);
      last = e;
      ++count;
    }
    if (list.tail != last) return ::testing::AssertionFailure() << "list " << k << ": tail is not the last element";
    if (count != n) return ::testing::AssertionFailure() << "list " << k << " holds " << count << " points, not " << n;
    if (k == 0) first_list = members;
    if (members != first_list) return ::testing::AssertionFailure() << "list " << k << " holds other points than list 0";
  }
  return ::testing::AssertionSuccess();
}

// A tree written as nested [left|right] with leaves as ids, e.g. "[[1|0]|2]".
inline std::string Shape(const tree_node* node) {
  if (node->leaf_point != nullptr) return std::to_string(node->leaf_point->id);
  return "[" + Shape(node->left) + "|" + Shape(node->right) + "]";
}

// The fair split tree of some points, released with the record.
struct Tree {
  std::vector<point> points;
  int dim;
  tree_node* root;
  Tree(const Coords& coords, int d) : points(MakePoints(coords)), dim(d) {
    const int n = static_cast<int>(points.size());
    root = BuildTree(SortedLists(points, n, dim), n, dim);
  }
  ~Tree() { FreeTree(root); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
};

// A hand-made node for the separation test: center and radius only.
struct TestNode {
  std::vector<double> center;
  tree_node node{};
  TestNode(std::vector<double> c, double radius) : center(std::move(c)) {
    node.center = center.data();
    node.radius = radius;
  }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;
};

}  // namespace dyad_test

#endif  // DYAD_TESTS_CPP_TEST_SUPPORT_H
