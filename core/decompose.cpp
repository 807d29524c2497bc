// The decomposition of rows of coordinates: the checks, then the stages,
// Z-order labels, sorted coordinates, the tree and the pair search.
#include <cstdint>

#include "stages.h"
#include "threads.h"

split_tree SplitTreeOfRows(int n, int dim, const double* coords, std::size_t rows,
                           const run_options& requested) {
  CheckArguments(n, dim, 2.0, rows);
  const rows_view points{coords, n, dim};
  CheckRows(points);
  split_tree tree;
  tree.dim = dim;
  if (n == 0) return tree;
  const bounding_box box = CheckedBoundingBox(points);
  const run_options options = ForWork(requested, static_cast<std::size_t>(n));
  // The tree's working arrays are numbered in Z-order, so that the points
  // of one piece lie close together in them.
  const z_order z = ZOrder(points, box);
  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(dim);
  owned_array<double> value(cells);
  owned_array<int32_t> label(cells);
  owned_array<double> scratch_value(cells);
  owned_array<int32_t> scratch_label(cells);
  const column_view sorted{n, dim, View(value), View(label)};
  const column_view scratch{n, dim, View(scratch_value), View(scratch_label)};
  SortCoordinates(points, View(z.position), sorted, scratch, options);
  CheckDistinctRows(points, View(label), View(z.id_at));
  return BuildSplitTree(sorted, scratch, View(z.id_at), options);
}

decomposition Decompose(int n, int dim, double s, const double* coords, std::size_t rows,
                        const run_options& requested) {
  CheckArguments(n, dim, s, rows);
  decomposition out;
  out.tree = SplitTreeOfRows(n, dim, coords, rows, requested);
  if (n == 0) return out;
  out.pairs = SearchPairs(out.tree, 0, -1, s, ForWork(requested, static_cast<std::size_t>(n)));
  return out;
}
