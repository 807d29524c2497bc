// The closest pair of points. Every pair of points is split apart at one
// node of the split tree, its lowest common ancestor, so it lies between
// that node's two children; the closest pair is the first, in EdgeBefore
// order, of the closest pairs between the children of every inner node.
// The search starts from the nearest leaf-order neighbours, which are close
// already, and drops every node pair whose balls lie farther apart than the
// best pair so far: it touches little beyond the tree's neighbourhoods.
#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "bccp.h"
#include "dyad.h"
#include "threads.h"

namespace {

// The first pair of equal rows in EdgeBefore order: the first row that
// repeats, and its first repeat.
weighted_edge FirstRepeat(const distinct_rows& distinct, int n) {
  weighted_edge best = NoEdgeBeyond(0.0);
  for (int32_t r = 0; r < n; ++r) {
    const weighted_edge e{0.0, distinct.first_of[r], r};
    if (e.i != r && EdgeBefore(e, best)) best = e;
  }
  return best;
}

// The closest leaf-order neighbours.
weighted_edge NearestNeighbours(const leaf_points& points) {
  const split_tree& t = *points.tree;
  weighted_edge best = NoEdgeBeyond(INFINITY);
  for (int32_t k = 0; k + 1 < t.n; ++k) {
    const double length = RowDistance(points.coords.data() + static_cast<std::size_t>(k) * t.dim,
                                      points.coords.data() + static_cast<std::size_t>(k + 1) * t.dim, t.dim);
    const int32_t a = t.order[k];
    const int32_t b = t.order[k + 1];
    const weighted_edge e{length, std::min(a, b), std::max(a, b)};
    if (EdgeBefore(e, best)) best = e;
  }
  return best;
}

weighted_edge ClosestOfDistinct(const double* rows, int32_t n, int dim, const run_options& options) {
  const split_tree t = SplitTreeOfRows(n, dim, rows, static_cast<std::size_t>(n), options);
  const leaf_points points = LeafPoints(t, rows, options);
  const weighted_edge start = NearestNeighbours(points);
  run_state run(ForWork(options, static_cast<std::size_t>(n)));
  // Inner nodes deepest first, so that small neighbourhoods shrink the best
  // distance before large node pairs are searched; split into blocks that
  // each keep their own best, and the first of those wins.
  const int32_t nodes = 2 * n - 1;
  const int blocks = run.threads <= 1 ? 1 : 8 * run.threads;
  std::vector<weighted_edge> best(static_cast<std::size_t>(blocks), start);
  RunTeam(run, [&] {
    ForEachTask(run, blocks, [&](int b) {
      std::vector<descent_step> stack;
      step_counter steps{run};
      for (int32_t u = nodes - 1 - b; u >= 0; u -= blocks) {
        if (t.left[u] >= 0) ClosestBetween(points, nullptr, t.left[u], t.right[u], &best[b], stack, steps);
      }
    });
  });
  return *std::min_element(best.begin(), best.end(), EdgeBefore);
}

}  // namespace

weighted_edge ClosestPair(const double* coords, int n, int dim, const run_options& options) {
  CheckGraphInput(coords, n, dim, 2.0);
  if (n < 2) throw std::invalid_argument("the closest pair needs at least 2 points, got " + std::to_string(n));
  const distinct_rows distinct = DistinctRows(coords, n, dim, options);
  if (distinct.repeats) return FirstRepeat(distinct, n);
  const weighted_edge closest = ClosestOfDistinct(coords, n, dim, options);
  CheckEdgeLength(closest, true);
  return closest;
}
