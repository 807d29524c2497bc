// The decomposition of rows of coordinates into the compact form: checks,
// Z-order labels, sorted coordinates, the tree and the pair search.
#include <cstdint>

#include "stages.h"
#include "threads.h"

decomposition Decompose(int n, int dim, double s, const double* coords, std::size_t rows,
                        const run_options& requested) {
  CheckArguments(n, dim, s, rows);
  const rows_view points{coords, n, dim};
  CheckRows(points);
  decomposition out;
  out.tree.dim = dim;
  if (n == 0) return out;
  const bounding_box box = CheckedBoundingBox(points);
  const run_options options = ForWork(requested, static_cast<std::size_t>(n));

  {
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
    out.tree = BuildSplitTree(sorted, scratch, View(z.id_at), options);
  }
  out.pairs = SearchPairs(out.tree, 0, -1, s, options);
  return out;
}
