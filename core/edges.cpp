// What the graphs built on a decomposition share: the distance of two rows,
// the order of edges and its sort, and the rows without repeats.
#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "dyad.h"
#include "stages.h"
#include "threads.h"

namespace {

// EdgeBefore as a type, so that the sorts inline it.
struct edge_before {
  bool operator()(const weighted_edge& a, const weighted_edge& b) const { return EdgeBefore(a, b); }
};

// Below this many edges a sort is one std::sort on the calling thread.
constexpr std::size_t kParallelSortFrom = 1 << 16;
// The most edges a run of a longer sort holds.
constexpr std::size_t kRunLength = 1 << 18;

// Sorted runs [bounds[k], bounds[k+1]) of `from` merged two by two into `to`
// until one run is left; returns the array holding it.
weighted_edge* MergeRuns(weighted_edge* from, weighted_edge* to, std::vector<std::size_t> bounds,
                         run_state& run) {
  while (bounds.size() > 2) {
    const int runs = static_cast<int>(bounds.size()) - 1;
    const int merges = (runs + 1) / 2;
    ForEachTask(run, merges, [&](int k) {
      CheckStop(run);
      const std::size_t lo = bounds[2 * k];
      const std::size_t mid = bounds[std::min(2 * k + 1, runs)];
      const std::size_t hi = bounds[std::min(2 * k + 2, runs)];
      std::merge(from + lo, from + mid, from + mid, from + hi, to + lo, edge_before());
    });
    std::vector<std::size_t> merged;
    for (std::size_t k = 0; k < bounds.size(); k += 2) merged.push_back(bounds[k]);
    if (merged.back() != bounds.back()) merged.push_back(bounds.back());
    bounds.swap(merged);
    std::swap(from, to);
  }
  return from;
}

// Above this many edges a sort first deals them into buckets by the leading
// bits of their lengths (a non-negative double's bits order as its value),
// then sorts each bucket: two passes over the edges and many small sorts in
// place of one large one.
constexpr std::size_t kBucketSortFrom = 1 << 22;
constexpr int kBucketBits = 16;

inline uint64_t LengthBits(double length) {
  uint64_t bits;
  std::memcpy(&bits, &length, sizeof bits);
  return bits;
}

void BucketSort(weighted_edge* edges, std::size_t count, run_state& run) {
  const int blocks = 4 * run.threads;
  auto block_of = [count, blocks](int b) { return std::make_pair(count * b / blocks, count * (b + 1) / blocks); };
  std::vector<uint64_t> lowest(blocks, ~0ull), highest(blocks, 0);
  RunTeam(run, [&] {
    ForEachTask(run, blocks, [&](int b) {
      CheckStop(run);
      for (std::size_t k = block_of(b).first; k < block_of(b).second; ++k) {
        lowest[b] = std::min(lowest[b], LengthBits(edges[k].length));
        highest[b] = std::max(highest[b], LengthBits(edges[k].length));
      }
    });
  });
  const uint64_t lo = *std::min_element(lowest.begin(), lowest.end());
  const uint64_t hi = *std::max_element(highest.begin(), highest.end());
  int shift = 0;
  while (((hi - lo) >> shift) >= (1ull << kBucketBits)) ++shift;
  const std::size_t buckets = static_cast<std::size_t>((hi - lo) >> shift) + 1;
  auto bucket_of = [lo, shift](const weighted_edge& e) { return static_cast<std::size_t>((LengthBits(e.length) - lo) >> shift); };
  // where[b * buckets + k]: where block b's edges of bucket k go.
  std::vector<std::size_t> where(static_cast<std::size_t>(blocks) * buckets, 0);
  std::vector<std::size_t> bucket_start(buckets + 1, 0);
  owned_array<weighted_edge> buffer(count);
  RunTeam(run, [&] {
    ForEachTask(run, blocks, [&](int b) {
      CheckStop(run);
      std::size_t* mine = where.data() + static_cast<std::size_t>(b) * buckets;
      for (std::size_t k = block_of(b).first; k < block_of(b).second; ++k) ++mine[bucket_of(edges[k])];
    });
    std::size_t offset = 0;
    for (std::size_t k = 0; k < buckets; ++k) {
      bucket_start[k] = offset;
      for (int b = 0; b < blocks; ++b) {
        const std::size_t size = where[static_cast<std::size_t>(b) * buckets + k];
        where[static_cast<std::size_t>(b) * buckets + k] = offset;
        offset += size;
      }
    }
    bucket_start[buckets] = offset;
    ForEachTask(run, blocks, [&](int b) {
      CheckStop(run);
      std::size_t* mine = where.data() + static_cast<std::size_t>(b) * buckets;
      for (std::size_t k = block_of(b).first; k < block_of(b).second; ++k) {
        buffer[mine[bucket_of(edges[k])]++] = edges[k];
      }
    });
    // Buckets sorted in groups of about count / (16 threads) edges.
    std::vector<std::size_t> groups{0};
    const std::size_t group_size = count / (16 * static_cast<std::size_t>(run.threads)) + 1;
    for (std::size_t k = 1; k <= buckets; ++k) {
      if (bucket_start[k] - bucket_start[groups.back()] >= group_size || k == buckets) groups.push_back(k);
    }
    ForEachTask(run, static_cast<int>(groups.size()) - 1, [&](int g) {
      for (std::size_t k = groups[g]; k < groups[g + 1]; ++k) {
        CheckStop(run);
        std::sort(buffer.data() + bucket_start[k], buffer.data() + bucket_start[k + 1], edge_before());
        std::memcpy(edges + bucket_start[k], buffer.data() + bucket_start[k],
                    (bucket_start[k + 1] - bucket_start[k]) * sizeof(weighted_edge));
      }
    });
  });
}

}  // namespace

void SortEdges(weighted_edge* edges, std::size_t count, const run_options& options) {
  if (count < kParallelSortFrom) {
    std::sort(edges, edges + count, edge_before());
    return;
  }
  run_state run(options);
  if (count >= kBucketSortFrom) return BucketSort(edges, count, run);
  // Runs sorted side by side, then merged: the keys are all different, so
  // the result is the one sorted order whatever the runs. Runs are short
  // enough that the stop checks between them come often.
  const std::size_t runs = std::max<std::size_t>(4 * static_cast<std::size_t>(run.threads),
                                                 (count + kRunLength - 1) / kRunLength);
  std::vector<std::size_t> bounds;
  for (std::size_t k = 0; k <= runs; ++k) bounds.push_back(count * k / runs);
  owned_array<weighted_edge> buffer(count);
  weighted_edge* sorted = nullptr;
  RunTeam(run, [&] {
    ForEachTask(run, static_cast<int>(runs), [&](int k) {
      CheckStop(run);
      std::sort(edges + bounds[k], edges + bounds[k + 1], edge_before());
    });
    sorted = MergeRuns(edges, buffer.data(), bounds, run);
  });
  if (sorted != edges) std::memcpy(edges, sorted, count * sizeof(weighted_edge));
}

namespace {

// The bits of a coordinate with -0.0 read as 0.0, for hashing rows that
// compare equal to the same value.
inline uint64_t CoordinateBits(double x) {
  const double normal = x + 0.0;
  uint64_t bits;
  std::memcpy(&bits, &normal, sizeof bits);
  return bits;
}

uint64_t RowHash(const double* row, int dim) {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < dim; ++i) {
    h ^= CoordinateBits(row[i]) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
  }
  return h ^ (h >> 33);
}

bool SameRow(const double* a, const double* b, int dim) {
  for (int i = 0; i < dim; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

distinct_rows DistinctRows(const double* rows, int n, int dim, const run_options& options) {
  distinct_rows out;
  out.count = n;
  if (n < 2) return out;
  const std::size_t width = static_cast<std::size_t>(dim);
  // Open addressing over at least twice n slots, each a row or -1.
  std::size_t slots = 1;
  while (slots < 2 * static_cast<std::size_t>(n)) slots *= 2;
  owned_array<int32_t> table(slots);
  std::fill(table.data(), table.data() + slots, -1);
  owned_array<int32_t> first_of(static_cast<std::size_t>(n));
  int32_t count = 0;
  // One thread: the table's slots go to rows in row order.
  run_state run(run_options{1, options.stop_requested, options.stop_data});
  step_counter steps{run};
  for (int32_t r = 0; r < n; ++r) {
    steps.Step();
    const double* row = rows + r * width;
    std::size_t slot = RowHash(row, dim) & (slots - 1);
    while (table[slot] >= 0 && !SameRow(rows + table[slot] * width, row, dim)) slot = (slot + 1) & (slots - 1);
    if (table[slot] < 0) {
      table[slot] = r;
      ++count;
    }
    first_of[r] = table[slot];
  }
  if (count == n) return out;
  out.count = count;
  out.repeats = true;
  out.row_of = owned_array<int32_t>(static_cast<std::size_t>(count));
  out.coords = owned_array<double>(static_cast<std::size_t>(count) * width);
  int32_t k = 0;
  for (int32_t r = 0; r < n; ++r) {
    if (first_of[r] != r) continue;
    out.row_of[k] = r;
    std::memcpy(out.coords.data() + k * width, rows + r * width, width * sizeof(double));
    ++k;
  }
  out.first_of = std::move(first_of);
  return out;
}

namespace {

// The graphs compare computed distances and the balls of the tree's nodes,
// so both must be finite: no distance squared exceeds the box's diagonal
// squared (rounding is monotone), and no node's center (hi + lo) * 0.5 needs
// more than hi + lo of its box. Infinite lengths would tie every far edge.
void CheckDistancesFinite(const bounding_box& box) {
  double diagonal = 0.0;
  for (std::size_t j = 0; j < box.lo.size(); ++j) {
    if (std::isinf(box.hi[j] + box.lo[j])) {
      throw std::invalid_argument("the coordinates in dimension " + std::to_string(j) +
                                  " are too large: the sum of two of them overflows");
    }
    const double side = box.hi[j] - box.lo[j];
    diagonal = diagonal + side * side;
  }
  if (std::isinf(diagonal)) {
    throw std::invalid_argument("the points lie too far apart: the squared distance across their bounding box "
                                "overflows, so their distances cannot be computed");
  }
}

}  // namespace

void CheckGraphInput(const double* coords, int n, int dim, double s) {
  CheckArguments(n, dim, s, static_cast<std::size_t>(n));
  const rows_view rows{coords, n, dim};
  CheckRows(rows);
  if (n > 0) CheckDistancesFinite(CheckedBoundingBox(rows));
}

void CheckEdgeLength(const weighted_edge& e, bool distinct) {
  const std::string points = "point " + std::to_string(e.i) + " and point " + std::to_string(e.j);
  if (!(e.length <= std::numeric_limits<double>::max())) {
    throw std::invalid_argument(points + " are too far apart: their squared distance overflows in double "
                                "precision; scale the coordinates first");
  }
  if (e.length == 0.0 && distinct) {
    throw std::invalid_argument(points + " cannot be separated: they are distinct, but so close together that "
                                "their distance underflows to 0 in double precision");
  }
}
