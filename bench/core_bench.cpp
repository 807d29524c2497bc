// Times the core on points read from a file, in one of two modes:
//   driver: run_dyad as a whole (the first thing the process does), then the
//           floor F: dim std::sorts of n doubles;
//   stages: the array decomposition's stages one by one on THREADS threads:
//           prepare (bounding box, Z-order labels, sorted coordinates, the
//           check for coinciding points), tree, a search that only counts the
//           pairs (on one thread), the search that lists them; then
//           Decompose as a whole.
// run_dyad's threads come from DYAD_NUM_THREADS, as in any program.
//
// usage: dyad_core_bench driver POINTS N DIM S
//        dyad_core_bench stages POINTS N DIM S THREADS
//   POINTS: N*DIM float64 values, row after row (native byte order)
// Prints one line of JSON.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "stages.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<double> ReadRows(const char* path, int n, int dim) {
  std::vector<double> values(static_cast<std::size_t>(n) * dim);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
  if (!in) {
    std::cerr << "cannot read " << n << " points of " << dim << " coordinates from " << path << "\n";
    std::exit(2);
  }
  return values;
}

void Driver(const std::vector<double>& rows, int n, int dim, double s) {
  std::vector<point> points;
  points.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::vector<double> c(rows.begin() + static_cast<std::ptrdiff_t>(i) * dim,
                          rows.begin() + static_cast<std::ptrdiff_t>(i + 1) * dim);
    points.emplace_back(c);
  }
  std::size_t pairs = 0;
  std::size_t total_ids = 0;
  Clock::time_point start = Clock::now();
  double core;
  {
    const PairList result = run_dyad(n, dim, s, points);
    core = Seconds(start);
    pairs = result.size();
    for (const auto& [a, b] : result) total_ids += a.size() + b.size();
  }
  std::vector<std::vector<double>> columns(dim, std::vector<double>(n));
  for (int d = 0; d < dim; ++d)
    for (int i = 0; i < n; ++i) columns[d][i] = rows[static_cast<std::size_t>(i) * dim + d];
  start = Clock::now();
  for (auto& column : columns) std::sort(column.begin(), column.end());
  const double floor_sort = Seconds(start);
  std::printf("{\"core\": %.6f, \"floor_sort\": %.6f, \"pairs\": %zu, \"total_ids\": %zu, \"threads\": %d}\n",
              core, floor_sort, pairs, total_ids, DefaultThreads());
}

void Stages(const std::vector<double>& rows, int n, int dim, double s, int threads) {
  const run_options options{threads, nullptr, nullptr};
  const std::size_t cells = static_cast<std::size_t>(n) * dim;
  Clock::time_point start = Clock::now();
  const rows_view points{rows.data(), n, dim};
  const bounding_box box = CheckedBoundingBox(points);
  const z_order z = ZOrder(points, box);
  owned_array<double> value(cells);
  owned_array<int32_t> label(cells);
  owned_array<double> scratch_value(cells);
  owned_array<int32_t> scratch_label(cells);
  const column_view sorted{n, dim, View(value), View(label)};
  const column_view scratch{n, dim, View(scratch_value), View(scratch_label)};
  SortCoordinates(points, View(z.position), sorted, scratch, options);
  CheckDistinctRows(points, View(label), View(z.id_at));
  const double prepare = Seconds(start);
  start = Clock::now();
  const split_tree tree = BuildSplitTree(sorted, scratch, View(z.id_at), options);
  const double tree_time = Seconds(start);
  start = Clock::now();
  const std::size_t counted = CountPairs(tree, 0, -1, s);
  const double count = Seconds(start);
  start = Clock::now();
  const std::size_t listed = SearchPairs(tree, 0, -1, s, options).size();
  const double search = Seconds(start);
  start = Clock::now();
  const std::size_t pairs = Decompose(n, dim, s, rows.data(), static_cast<std::size_t>(n), options).pairs.size();
  const double whole = Seconds(start);
  if (counted != listed || listed != pairs) {
    std::cerr << "the stages disagree: " << counted << " counted, " << listed << " listed, " << pairs << "\n";
    std::exit(1);
  }
  std::printf("{\"prepare\": %.6f, \"tree\": %.6f, \"count\": %.6f, \"search\": %.6f, \"decompose_core\": %.6f, "
              "\"pairs\": %zu}\n",
              prepare, tree_time, count, search, whole, pairs);
}

}  // namespace

int main(int argc, char** argv) {
  const bool driver = argc == 6 && std::strcmp(argv[1], "driver") == 0;
  const bool stages = argc == 7 && std::strcmp(argv[1], "stages") == 0;
  if (!driver && !stages) {
    std::cerr << "usage: dyad_core_bench driver POINTS N DIM S\n"
                 "       dyad_core_bench stages POINTS N DIM S THREADS\n";
    return 2;
  }
  const int n = std::atoi(argv[3]);
  const int dim = std::atoi(argv[4]);
  const double s = std::atof(argv[5]);
  const std::vector<double> rows = ReadRows(argv[2], n, dim);
  if (driver) {
    Driver(rows, n, dim, s);
  } else {
    Stages(rows, n, dim, s, std::atoi(argv[6]));
  }
  return 0;
}
