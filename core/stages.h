// The stages of a decomposition, in the order Decompose runs them: what each
// needs, what it gives, and who owns what. For the core's own files and its
// tests; callers use the entry points in dyad.h.
//
// Arrays pass as views (a pointer and a length) that own nothing: the caller
// keeps its arrays alive for the call. What a stage returns it hands over
// (owned_array, std::vector, split_tree).
#ifndef DYAD_CORE_STAGES_H
#define DYAD_CORE_STAGES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dyad.h"

// ---- views -----------------------------------------------------------------

// `size` values at `data`, borrowed.
template <class T>
struct array_view {
  T* data = nullptr;
  std::size_t size = 0;

  T& operator[](std::size_t i) const { return data[i]; }
  // A view that may only read.
  operator array_view<const T>() const { return array_view<const T>{data, size}; }
};

template <class T>
array_view<T> View(owned_array<T>& a) {
  return array_view<T>{a.data(), a.size()};
}
template <class T>
array_view<const T> View(const owned_array<T>& a) {
  return array_view<const T>{a.data(), a.size()};
}
template <class T>
array_view<T> View(std::vector<T>& v) {
  return array_view<T>{v.data(), v.size()};
}
template <class T>
array_view<const T> View(const std::vector<T>& v) {
  return array_view<const T>{v.data(), v.size()};
}

// The points of a decomposition, borrowed: n rows of dim coordinates, row
// after row; a point's id is its row.
struct rows_view {
  const double* data;
  int n;
  int dim;

  const double* row(std::size_t id) const { return data + id * static_cast<std::size_t>(dim); }
};

// Sorted coordinates, borrowed: dim columns of n entries, column d from d * n
// on, each entry a coordinate and the label of its point.
struct column_view {
  int n;
  int dim;
  array_view<double> value;    // n * dim
  array_view<int32_t> label;   // n * dim
};

// ---- input_checks ------------------------------------------------------------
// Each throws std::invalid_argument naming the first problem; none keeps
// anything.

// x with 17 significant digits ("%.17g"), enough to read back the same
// double: how every message quotes a value.
std::string Number(double x);

// The rows hold finite values only.
void CheckRows(rows_view rows);

// The axis-parallel bounding box of n >= 1 points.
struct bounding_box {
  std::vector<double> lo;
  std::vector<double> hi;
};
// No dimension's spread (hi - lo) overflows to infinity.
void CheckSpreads(const bounding_box& box);
// The box of the rows (n >= 1, finite values), its spreads checked.
bounding_box CheckedBoundingBox(rows_view rows);

// No two points coincide in all coordinates; names the first point (by id)
// equal to an earlier one, and the first of those. Needs the points
// ascending in coordinate 0, equal coordinates in ascending id, as a sorted
// column 0 gives them: the k-th is the point id_of[labels[k]], or labels[k]
// itself when id_of is empty.
void CheckDistinctRows(rows_view rows, array_view<const int32_t> labels, array_view<const int32_t> id_of);
// The same over a list set (dim lists) whose list 0 is in that order.
void CheckDistinctLists(const mylist* lists, int dim);

// ---- spatial_layout ------------------------------------------------------------

// The points' positions along a Z-order curve through their box (equal cells
// keep ascending id), and its inverse. The tree's working arrays are numbered
// in this order, so that the points of one piece lie close together.
struct z_order {
  owned_array<int32_t> position;   // per id
  owned_array<int32_t> id_at;      // per position
};
z_order ZOrder(rows_view rows, const bounding_box& box);

// ---- coordinate_sort -----------------------------------------------------------

// Fills `sorted` (n and dim those of the rows): column d holds the points
// ascending in coordinate d, equal values (0.0 and -0.0 among them) in
// ascending id, each with its label label_of[id] (its id when label_of is
// empty). `temp`, of the same size, is overwritten.
void SortCoordinates(rows_view rows, array_view<const int32_t> label_of, column_view sorted,
                     column_view temp, const run_options& options);

// The lists of run_dyad: list d of `lists` (dim headers the caller owns; it
// then owns the element arrays too) over points[0..n-1] for every d, as
// SortPointsById builds them, the dimensions sorted side by side.
void SortPointLists(point* points, int n, int dim, mylist* lists, const run_options& options);

// ---- fair_split_tree -----------------------------------------------------------

// A split_tree with room for `points` leaves' order and `nodes` nodes, its
// arrays uninitialised.
split_tree NewSplitTree(std::size_t points, std::size_t nodes, int dim);

// What a test may ask of the construction beyond the tree; the defaults are
// what a decomposition uses.
struct split_tree_probe {
  // The work spent stepping over points already cut off before the lists of
  // a call get links: -1 for the default (about n per call), 0 to link them
  // from the start. Changes the work, never the tree.
  long link_after_skips = -1;
  // Empty, or one entry per node: receives the dimension each inner node's
  // split cut; leaves' entries are left alone.
  array_view<int32_t> split_dim;
};

// The fair split tree of n >= 1 points numbered 0 .. n-1, handed over. Needs
// their sorted columns in `sorted`, labelled by the points' numbers (as
// SortCoordinates leaves them), and `scratch` of the same size; overwrites
// both. The leaves record name_of[number] in `order`. A set's split is the
// one FindSplit makes and its bounds those FindCenter gives.
split_tree BuildSplitTree(column_view sorted, column_view scratch, array_view<const int32_t> name_of,
                          const run_options& options, const split_tree_probe& probe = {});

// ---- pair_search ---------------------------------------------------------------

// The well-separated pairs of the subtree under node u (v < 0), or between
// the disjoint subtrees u and v, in FindWSP's order, handed over: the same
// array on any number of threads. Throws std::invalid_argument if the search
// would have to split a leaf, or would accept a pair other than two single
// points whose distance or larger radius left the range of squared doubles;
// on more threads, the error one thread meets first.
owned_array<node_pair> SearchPairs(const split_tree& tree, int32_t u, int32_t v, double s,
                                   const run_options& options);
// How many pairs SearchPairs would list, counted on the calling thread
// without listing them; throws what SearchPairs throws.
std::size_t CountPairs(const split_tree& tree, int32_t u, int32_t v, double s);

#endif  // DYAD_CORE_STAGES_H
