// The bichromatic closest pair of two nodes of a split tree: a descent of
// both subtrees at once, nearer node pairs first, that drops every node pair
// whose balls lie farther apart than the best edge found so far.
#include "bccp.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// A node is a leaf when its left child is -1; a leaf has both children -1, so this one check is
// enough.
inline bool IsLeaf(const split_tree& t, int32_t node) { return t.left[node] < 0; }
inline int64_t Size(const split_tree& t, int32_t node) { return t.stop[node] - t.start[node]; }

// With no component view, no two nodes count as joined. of_node names a point whose component
// holds every point below the node, or -1. When both nodes name points of one component, every
// pair between them lies inside that component and can be skipped.
inline bool SameComponent(const component_view* c, int32_t u, int32_t v) {
  if (c == nullptr) return false;
  const int32_t a = c->of_node[u];
  const int32_t b = c->of_node[v];
  return a >= 0 && b >= 0 && c->of_point[a] == c->of_point[b];
}

}  // namespace

// Coordinates are read by leaf position, from points.coords, and ids by order. A pair longer than
// *best is dropped at once, while an equal length goes to EdgeBefore with the smaller id as i. For
// example, with *best {1.0, 3, 9}, ids 7 and 2 at length 1.0 give {1.0, 2, 7}, which replaces it
// since 2 < 3.
void PointByPoint(const leaf_points& points, const component_view* components, int32_t u, int32_t v,
                  weighted_edge* best) {
  const split_tree& t = *points.tree;
  const int dim = t.dim;
  const double* coords = points.coords.data();
  for (int32_t a = t.start[u]; a < t.stop[u]; ++a) {
    const int32_t id_a = t.order[a];
    for (int32_t b = t.start[v]; b < t.stop[v]; ++b) {
      const int32_t id_b = t.order[b];
      if (components != nullptr && components->of_point[id_a] == components->of_point[id_b]) continue;
      const double length = RowDistance(coords + static_cast<std::size_t>(a) * dim,
                                        coords + static_cast<std::size_t>(b) * dim, dim);
      if (length > best->length) continue;
      const weighted_edge e{length, std::min(id_a, id_b), std::max(id_a, id_b)};
      if (EdgeBefore(e, *best)) *best = e;
    }
  }
}

// Every real edge of length at most limit comes before this one, because no id reaches INT32_MAX;
// Found tests exactly that i.
weighted_edge NoEdgeBeyond(double limit) { return weighted_edge{limit, INT32_MAX, INT32_MAX}; }

leaf_points LeafPoints(const split_tree& tree, const double* rows, const run_options& options) {
  leaf_points out;
  out.tree = &tree;
  const std::size_t dim = static_cast<std::size_t>(tree.dim);
  out.coords = owned_array<double>(static_cast<std::size_t>(tree.n) * dim);
  run_state run(ForWork(options, static_cast<std::size_t>(tree.n)));
  // Each block keeps its own largest magnitude, so no two tasks write one slot. The maximum is
  // taken only after the team has finished.
  const int blocks = run.threads <= 1 ? 1 : 8 * run.threads;
  std::vector<double> largest(static_cast<std::size_t>(blocks), 0.0);
  RunTeam(run, [&] {
    ForEachTask(run, blocks, [&](int b) {
      // Consecutive bounds cover each leaf position exactly once. For example, with n = 10 and 8
      // blocks, block 3 covers [3, 5), since 30/8 = 3 and 40/8 = 5.
      const std::size_t first = static_cast<std::size_t>(tree.n) * b / blocks;
      const std::size_t last = static_cast<std::size_t>(tree.n) * (b + 1) / blocks;
      for (std::size_t k = first; k < last; ++k) {
        const double* row = rows + static_cast<std::size_t>(tree.order[k]) * dim;
        std::copy(row, row + dim, out.coords.data() + k * dim);
        for (std::size_t d = 0; d < dim; ++d) largest[b] = std::max(largest[b], std::fabs(row[d]));
      }
    });
  });
  // largest always has at least one entry, so this is valid even for n = 0, where the slack comes
  // out 0.
  const double magnitude = *std::max_element(largest.begin(), largest.end());
  out.center_slack = 0x1p-52 * magnitude * std::sqrt(static_cast<double>(dim));
  return out;
}

void ClosestBetween(const leaf_points& points, const component_view* components, int32_t u, int32_t v,
                    weighted_edge* best, std::vector<descent_step>& stack, step_counter& steps) {
  const split_tree& t = *points.tree;
  stack.clear();
  stack.push_back(descent_step{u, v, NodeDistanceBound(points, u, v)});
  while (!stack.empty()) {
    const descent_step step = stack.back();
    stack.pop_back();
    // A bound was computed when its step was pushed, and *best may have shrunk since, so it is
    // checked again on pop.
    steps.Step();
    // Equal bounds stay: an edge as long as the best may come before it.
    if (step.bound > best->length || SameComponent(components, step.u, step.v)) continue;
    // Two leaves give 1 × 1 pairs and are always handled here. The split below therefore always
    // has an inner node to split.
    if (Size(t, step.u) * Size(t, step.v) <= kPointByPoint) {
      PointByPoint(points, components, step.u, step.v, best);
      continue;
    }
    // The larger ball splits (a leaf cannot).
    const bool split_u = IsLeaf(t, step.v) || (!IsLeaf(t, step.u) && t.radius[step.u] >= t.radius[step.v]);
    const int32_t keep = split_u ? step.v : step.u;
    const int32_t split = split_u ? step.u : step.v;
    descent_step near{t.left[split], keep, NodeDistanceBound(points, t.left[split], keep)};
    descent_step far{t.right[split], keep, NodeDistanceBound(points, t.right[split], keep)};
    // Far is pushed before near, so that the stack pops near first.
    if (far.bound < near.bound) std::swap(near, far);
    // The nearer pair is taken first.
    if (far.bound <= best->length) stack.push_back(far);
    if (near.bound <= best->length) stack.push_back(near);
  }
}
