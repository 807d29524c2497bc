// A Euclidean t-spanner: one edge per well-separated pair, between the first
// points of its two groups.
//
// Why the stretch is at most t. The groups A and B of a pair lie in balls of
// radius r (the larger radius) whose centers are more than (s + 2) r apart,
// so |pq| > s r for every p in A and q in B, points of one group are at most
// 2 r apart, and the pair's edge ab is at most |pq| + 4 r long. By induction
// over the point pairs in order of distance (|pa| and |bq| are below |pq|),
// the graph joins p and q by a path of length at most
//   t |pa| + |ab| + t |bq| <= 2 r t + |pq| + 4 r + 2 r t = |pq| + 4 r (t + 1),
// which is at most t |pq| when 4 (t + 1) / s <= t - 1, that is for
// s >= 4 (t + 1) / (t - 1). The separation gets a margin of 2^-20 above that,
// for the rounding of radii and distances. No point pair lies in two pairs,
// so no edge comes twice.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bccp.h"
#include "dyad.h"
#include "stages.h"
#include "threads.h"

namespace {

double SeparationFor(double t) {
  if (!(t > 1.0) || !std::isfinite(t)) {
    throw std::invalid_argument("t must be a finite number greater than 1, got " + Number(t));
  }
  // The quotient first: 4 (t + 1) would overflow for t near the largest
  // double, while (t + 1) / (t - 1) lies between 1 and about 2^53 for every
  // finite t > 1; scaling by 4 is exact, so this is 4 (t + 1) / (t - 1)
  // rounded once, as before, wherever that was finite.
  return 4.0 * ((t + 1.0) / (t - 1.0)) * (1.0 + 1.0 / (1 << 20));
}

}  // namespace

owned_array<weighted_edge> Spanner(const double* coords, int n, int dim, double t, const run_options& options) {
  const double s = SeparationFor(t);
  CheckGraphInput(coords, n, dim, s);
  const distinct_rows distinct = DistinctRows(coords, n, dim, options);
  const double* rows = distinct.Rows(coords);
  std::size_t pairs = 0;
  owned_array<weighted_edge> edges;
  {
    const decomposition d = Decompose(distinct.count, dim, s, rows, static_cast<std::size_t>(distinct.count), options);
    pairs = d.pairs.size();
    const std::size_t repeats = static_cast<std::size_t>(n - distinct.count);
    edges = owned_array<weighted_edge>(pairs + repeats);
    const split_tree& tree = d.tree;
    // The points in leaf order: a pair's first points lie where its nodes
    // start, and the pairs of one search job near each other.
    const leaf_points points = LeafPoints(tree, rows, options);
    const double* coords = points.coords.data();
    run_state run(ForWork(options, pairs));
    const int blocks = run.threads <= 1 ? 1 : 8 * run.threads;
    RunTeam(run, [&] {
      ForEachTask(run, blocks, [&](int b) {
        step_counter steps{run};
        for (std::size_t k = pairs * b / blocks; k < pairs * (b + 1) / blocks; ++k) {
          const int32_t u = tree.start[d.pairs[k].first];
          const int32_t v = tree.start[d.pairs[k].second];
          const double length = RowDistance(coords + static_cast<std::size_t>(u) * dim,
                                            coords + static_cast<std::size_t>(v) * dim, dim);
          const int32_t a = tree.order[u];
          const int32_t c = tree.order[v];
          const int32_t i = distinct.Row(a < c ? a : c);
          const int32_t j = distinct.Row(a < c ? c : a);
          edges[k] = weighted_edge{length, i, j};
          steps.Step();
        }
      });
    });
    std::size_t k = pairs;
    for (int32_t r = 0; distinct.repeats && r < n; ++r) {
      if (distinct.first_of[r] != r) edges[k++] = weighted_edge{0.0, distinct.first_of[r], r};
    }
  }
  SortEdges(edges.data(), edges.size(), options);
  // Ascending: an infinite length comes last (the decomposition already
  // refused distinct rows at distance 0).
  const weighted_edge* begin = edges.data();
  const weighted_edge* end = begin + edges.size();
  const weighted_edge* infinite =
      std::partition_point(begin, end, [](const weighted_edge& e) { return !std::isinf(e.length); });
  if (infinite != end) CheckEdgeLength(*infinite, true);
  return edges;
}
