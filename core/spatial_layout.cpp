// The points laid out along a Z-order curve, so that points close in space
// are close in memory and the tree's scattered visits to one piece's points
// stay in cache.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "stages.h"

namespace {

// The cell of a row on a Z-order (Morton) grid over `box` with 2^bits cells:
// the coordinates' leading bits, interleaved from the most significant down,
// one dimension after the other.
uint32_t MortonCell(const double* row, int dim, const bounding_box& box, int bits) {
  const int used = std::min(dim, bits);
  uint32_t fine[32];
  for (int j = 0; j < used; ++j) {
    const double extent = box.hi[j] - box.lo[j];
    fine[j] = extent > 0.0 ? static_cast<uint32_t>((row[j] - box.lo[j]) / extent * 65535.0) : 0;
  }
  uint32_t cell = 0;
  int taken = 0;
  for (int level = 15; level >= 0 && taken < bits; --level) {
    for (int j = 0; j < used && taken < bits; ++j, ++taken) cell = (cell << 1) | ((fine[j] >> level) & 1);
  }
  return cell;
}

}  // namespace

z_order ZOrder(rows_view rows, const bounding_box& box) {
  const int n = rows.n;
  // About four points a cell, at most 2^16 cells: enough for locality, and a
  // counting sort over the cells keeps every pass but one sequential.
  int bits = 1;
  while (bits < 16 && (n >> (bits + 2)) > 0) ++bits;
  z_order z{owned_array<int32_t>(static_cast<std::size_t>(n)), owned_array<int32_t>(static_cast<std::size_t>(n))};
  std::vector<int32_t> start((std::size_t{1} << bits) + 1, 0);
  for (int i = 0; i < n; ++i) {
    const uint32_t cell = MortonCell(rows.row(i), rows.dim, box, bits);
    z.position[i] = static_cast<int32_t>(cell);
    ++start[cell + 1];
  }
  for (std::size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
  for (int i = 0; i < n; ++i) {
    const int32_t slot = start[static_cast<uint32_t>(z.position[i])]++;
    z.position[i] = slot;
    z.id_at[slot] = i;
  }
  return z;
}
