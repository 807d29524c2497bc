// The closest pairs between groups of a split tree's points: the descent
// that the minimum spanning tree and the closest pair share.
#ifndef DYAD_CORE_BCCP_H
#define DYAD_CORE_BCCP_H

#include <cstdint>
#include <vector>

#include "dyad.h"
#include "threads.h"

// A split tree's points in its leaf order: row k holds the coordinates of
// point order[k], so that the points below a node lie side by side.
struct leaf_points {
  const split_tree* tree = nullptr;
  owned_array<double> coords;  // tree->n rows of tree->dim values
  // How far a node's center may lie from the middle of its box: the center
  // is (hi + lo) * 0.5 rounded, off by up to 2^-53 |hi + lo| / 2 in each
  // coordinate, which is an absolute error, not one relative to the box.
  // With points a few units in the last place apart it is as large as the
  // radius, so every ball is widened by it: twice 2^-53 times the largest
  // coordinate's magnitude times sqrt(dim).
  double center_slack = 0.0;
};
// rows: the points the tree was built on, by id.
leaf_points LeafPoints(const split_tree& tree, const double* rows, const run_options& options);

// Which points are joined already, while a spanning forest grows.
struct component_view {
  const int32_t* of_point;  // per point id, its component's number
  const int32_t* of_node;   // per node: a point id whose component holds all its points, or -1
};

// The relative rounding BallDistanceBound allows for: every radius and
// distance is off by a few units in the last place of its own size per
// dimension, far below 2^-40 for any dimension it is run on (the centers'
// offset, absolute, is leaf_points::center_slack). The absolute part covers
// sums of squares that went subnormal.
constexpr double kRelativeSlack = 1.0 / (1ull << 40);
constexpr double kAbsoluteSlack = 0x1p-500;

// A lower bound on RowDistance between any point of a ball of radius ru and
// any of a ball of radius rv, their centers `centers` apart, each center
// off by up to center_slack: the balls' distance, less the rounding of every
// operation that computed the centers, radii and distances.
inline double BallDistanceBound(double centers, double ru, double rv, int dim, double center_slack) {
  const double r = ru + rv + 2.0 * center_slack;
  return (centers - r) - kRelativeSlack * (1.0 + dim / 1024.0) * (centers + r) - kAbsoluteSlack;
}

inline double CenterDistance(const split_tree& t, int32_t u, int32_t v) {
  const std::size_t dim = static_cast<std::size_t>(t.dim);
  return RowDistance(t.center.data() + u * dim, t.center.data() + v * dim, t.dim);
}

// The bound for the points below u and v, whose balls enclose them.
inline double NodeDistanceBound(const leaf_points& points, int32_t u, int32_t v) {
  const split_tree& t = *points.tree;
  return BallDistanceBound(CenterDistance(t, u, v), t.radius[u], t.radius[v], t.dim, points.center_slack);
}

// One step of a descent: two nodes and the bound on their points' distances.
struct descent_step {
  int32_t u;
  int32_t v;
  double bound;
};

// *best becomes the first edge in EdgeBefore order between a point below u
// and one below v (in different components, when `components` is given)
// that comes before *best; it stays as it was where none does. Start from
// {limit, INT32_MAX, INT32_MAX} for the first edge of length at most limit.
// `stack` is scratch space kept from call to call.
void ClosestBetween(const leaf_points& points, const component_view* components, int32_t u, int32_t v,
                    weighted_edge* best, std::vector<descent_step>& stack, step_counter& steps);

// Node pairs with at most this many point pairs are compared point by point.
constexpr int64_t kPointByPoint = 16;

// ClosestBetween by comparing every point below u with every point below v.
void PointByPoint(const leaf_points& points, const component_view* components, int32_t u, int32_t v,
                  weighted_edge* best);

// An edge that no found edge comes after: {limit, INT32_MAX, INT32_MAX}.
weighted_edge NoEdgeBeyond(double limit);
inline bool Found(const weighted_edge& e) { return e.i != INT32_MAX; }

#endif  // DYAD_CORE_BCCP_H
