// The decomposition of rows of coordinates into the compact form: checks,
// Z-order labels, sorted coordinates, the tree and the pair search.
#include <cstdint>

#include "dyad.h"
#include "threads.h"

split_tree SplitTreeOfRows(int n, int dim, const double* coords, std::size_t rows,
                           const run_options& requested) {
  CheckArguments(n, dim, 2.0, rows);
  CheckRows(coords, n, dim);
  split_tree tree;
  tree.dim = dim;
  if (n == 0) return tree;
  const bounding_box box = CheckedBoundingBox(coords, n, dim);
  const run_options options = ForWork(requested, static_cast<std::size_t>(n));
  // The tree's working arrays are numbered in Z-order, so that the points
  // of one piece lie close together in them.
  const z_order z = ZOrder(coords, n, dim, box);
  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(dim);
  owned_array<double> value(cells);
  owned_array<int32_t> label(cells);
  owned_array<double> scratch_value(cells);
  owned_array<int32_t> scratch_label(cells);
  SortCoordinates(coords, n, dim, z.position.data(), value.data(), label.data(), scratch_value.data(),
                  scratch_label.data(), options);
  CheckDistinctRows(label.data(), z.id_at.data(), n, dim, coords);
  return BuildSplitTree(n, dim, value.data(), label.data(), scratch_value.data(), scratch_label.data(),
                        z.id_at.data(), options);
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
