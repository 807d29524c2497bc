// The decomposition of rows of coordinates into the compact form: checks,
// Z-order labels, sorted coordinates, the tree and the pair search.
#include <cstdint>

#include "dyad.h"
#include "threads.h"

decomposition Decompose(int n, int dim, double s, const double* coords, std::size_t rows,
                        const run_options& requested) {
  CheckArguments(n, dim, s, rows);
  CheckRows(coords, n, dim);
  decomposition out;
  out.tree.dim = dim;
  if (n == 0) return out;
  const bounding_box box = CheckedBoundingBox(coords, n, dim);
  const run_options options = ForWork(requested, static_cast<std::size_t>(n));

  {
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
    out.tree = BuildSplitTree(n, dim, value.data(), label.data(), scratch_value.data(),
                              scratch_label.data(), z.id_at.data(), options);
  }
  out.pairs = SearchPairs(out.tree, 0, -1, s, options);
  return out;
}
