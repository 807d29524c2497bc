// Times the core on points read from a file, in one of two modes:
//   driver: run_dyad as a whole (the first thing the process does), then the
//           floor: dim std::sorts of n doubles plus filling a preallocated
//           std::vector<int> with as many ids as the result holds;
//   stages: the driver's stages one by one, without its input checks: sort
//           (the Z-order copy and one sorted list per dimension), tree, and
//           search with its listing.
//
// usage: dyad_core_bench driver|stages POINTS N DIM S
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

#include "dyad.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<point> ReadPoints(const char* path, int n, int dim) {
  std::vector<double> values(static_cast<std::size_t>(n) * dim);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
  if (!in) {
    std::cerr << "cannot read " << n << " points of " << dim << " coordinates from " << path << "\n";
    std::exit(2);
  }
  std::vector<point> points;
  points.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::vector<double> c(values.begin() + static_cast<std::ptrdiff_t>(i) * dim,
                          values.begin() + static_cast<std::ptrdiff_t>(i + 1) * dim);
    points.emplace_back(c);
  }
  return points;
}

void Driver(std::vector<point>& points, int n, int dim, double s) {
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
    for (int i = 0; i < n; ++i) columns[d][i] = points[i].coord[d];
  std::vector<int> ids;
  ids.reserve(total_ids);
  start = Clock::now();
  for (auto& column : columns) std::sort(column.begin(), column.end());
  const double floor_sort = Seconds(start);
  start = Clock::now();
  for (std::size_t k = 0, id = 0; k < total_ids; ++k) {
    ids.push_back(static_cast<int>(id));
    if (++id == static_cast<std::size_t>(n)) id = 0;
  }
  const double floor_ids = Seconds(start);
  std::printf("{\"core\": %.6f, \"floor_sort\": %.6f, \"floor_ids\": %.6f, \"pairs\": %zu, "
              "\"total_ids\": %zu, \"check\": %d}\n",
              core, floor_sort, floor_ids, pairs, total_ids, ids.empty() ? 0 : ids.back());
}

void Stages(std::vector<point>& points, int n, int dim, double s) {
  for (int i = 0; i < n; ++i) points[i].id = i;
  Clock::time_point start = Clock::now();
  std::vector<point> work = SpatialCopy(points, n, dim);
  mylist* lists = static_cast<mylist*>(std::calloc(dim, sizeof(mylist)));
  for (int d = 0; d < dim; ++d) SortPointsById(work.data(), n, d, &lists[d]);
  const double sort = Seconds(start);
  start = Clock::now();
  tree_node* root = BuildTree(lists, n, dim);
  const double tree = Seconds(start);
  start = Clock::now();
  PairList result;
  FindWSP(root, s, dim, result);
  const double search = Seconds(start);
  FreeTree(root);
  std::printf("{\"sort\": %.6f, \"tree\": %.6f, \"search\": %.6f, \"pairs\": %zu}\n", sort, tree,
              search, result.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::strcmp(argv[1], "driver") != 0 && std::strcmp(argv[1], "stages") != 0)) {
    std::cerr << "usage: dyad_core_bench driver|stages POINTS N DIM S\n";
    return 2;
  }
  const int n = std::atoi(argv[3]);
  const int dim = std::atoi(argv[4]);
  const double s = std::atof(argv[5]);
  std::vector<point> points = ReadPoints(argv[2], n, dim);
  if (std::strcmp(argv[1], "driver") == 0) {
    Driver(points, n, dim, s);
  } else {
    Stages(points, n, dim, s);
  }
  return 0;
}
