// The split rule lives twice: on lists (FindSplit, FindCenter) and on the
// sorted arrays of the tree construction. Every node of a tree built on the
// arrays must be what the list functions make of that node's points: the
// same split dimension, side and size, the same center and radius.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dyad.h"
#include "stages.h"
#include "test_support.h"

namespace {

using dyad_test::Coords;

enum class kind {
  uniform,   // no ties
  ties,      // eighths of [-1, 1], zeros of either sign: many ties, few distinct values
  grid,      // integer grid points: ties, and split values that hit points exactly
  powers,    // +-2^k: spreads across sixty binary orders, deep chains
  midpoints, // a few values and, for each two of them, both ways of rounding
             // their midpoint: points right at the split value
};

const char* Name(kind k) {
  switch (k) {
    case kind::uniform: return "uniform";
    case kind::ties: return "ties";
    case kind::grid: return "grid";
    case kind::powers: return "powers";
    case kind::midpoints: return "midpoints";
  }
  return "?";
}

struct split_case {
  int dim;
  int n;
  kind points;
  bool linked;  // the construction's walks linked from the start
};

std::string CaseName(const ::testing::TestParamInfo<split_case>& info) {
  const split_case& c = info.param;
  return "dim" + std::to_string(c.dim) + "_" + Name(c.points) + "_n" + std::to_string(c.n) +
         (c.linked ? "_linked" : "");
}

// A few values of different magnitudes, the two ends among them, and
// between each two of them the midpoint as the split computes it (half the
// spread added to the lower end) and as (lo + hi) / 2. The ends are chosen so
// that the two differ in the last bit: which side a point right at the split
// value falls on then tells them apart.
std::vector<double> MidpointValues(std::mt19937& rng) {
  auto value = [&rng] {
    const double mantissa = std::uniform_int_distribution<int>(1, 1 << 20)(rng);
    const double x = std::ldexp(mantissa, -std::uniform_int_distribution<int>(0, 40)(rng));
    return (rng() & 1) != 0 ? -x : x;
  };
  std::vector<double> values;
  double lo = 0.0;
  double hi = 0.0;
  while (!(lo < hi) || (hi - lo) * 0.5 + lo == (hi + lo) * 0.5) {
    lo = value();
    hi = value();
  }
  values = {lo, hi};
  while (values.size() < 5) {
    const double x = value();
    if (lo < x && x < hi) values.push_back(x);
  }
  const std::size_t base = values.size();
  for (std::size_t i = 0; i < base; ++i) {
    for (std::size_t j = 0; j < base; ++j) {
      if (!(values[i] < values[j])) continue;
      values.push_back((values[j] - values[i]) * 0.5 + values[i]);
      values.push_back((values[j] + values[i]) * 0.5);
    }
  }
  return values;
}

double Coordinate(kind k, std::mt19937& rng, int side, const std::vector<double>& midpoints) {
  switch (k) {
    case kind::uniform: return std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
    case kind::ties: {
      const int eighths = std::uniform_int_distribution<int>(-8, 8)(rng);
      if (eighths == 0) return (rng() & 1) != 0 ? -0.0 : 0.0;
      return eighths / 8.0;
    }
    case kind::grid: return std::uniform_int_distribution<int>(0, side - 1)(rng);
    case kind::powers: {
      const double x = std::ldexp(1.0, std::uniform_int_distribution<int>(-30, 30)(rng));
      return (rng() & 1) != 0 ? -x : x;
    }
    case kind::midpoints:
      return midpoints[std::uniform_int_distribution<std::size_t>(0, midpoints.size() - 1)(rng)];
  }
  return 0.0;
}

// Up to c.n distinct points of the case's kind (fewer where the kind has
// fewer distinct points, as ties in one dimension do). A grid is the smallest
// that holds n points, so that a full one comes out whole.
Coords CasePoints(const split_case& c) {
  std::mt19937 rng(1000003u * static_cast<unsigned>(c.dim) + 7919u * static_cast<unsigned>(c.points) +
                   static_cast<unsigned>(c.n));
  int side = 1;
  while (std::pow(side, c.dim) < c.n) ++side;
  const std::vector<double> midpoints = MidpointValues(rng);
  std::set<std::vector<double>> seen;
  Coords coords;
  for (long tries = 0; static_cast<int>(coords.size()) < c.n && tries < 100L * c.n; ++tries) {
    std::vector<double> p(c.dim);
    for (double& x : p) x = Coordinate(c.points, rng, side, midpoints);
    std::vector<double> key = p;
    for (double& x : key) x += 0.0;  // -0.0 and 0.0 are one point
    if (seen.insert(key).second) coords.push_back(p);
  }
  return coords;
}

// The tree as a decomposition builds it: ids numbered in Z-order, sorted
// columns, one thread; with every inner node's split dimension.
struct built_tree {
  split_tree tree;
  std::vector<int32_t> split_dim;
};

built_tree BuildOnArrays(const Coords& coords, bool linked) {
  const int n = static_cast<int>(coords.size());
  const int dim = static_cast<int>(coords[0].size());
  std::vector<double> rows;
  for (const auto& p : coords) rows.insert(rows.end(), p.begin(), p.end());
  const rows_view points{rows.data(), n, dim};
  const z_order z = ZOrder(points, CheckedBoundingBox(points));
  const std::size_t cells = static_cast<std::size_t>(n) * dim;
  std::vector<double> value(cells), scratch_value(cells);
  std::vector<int32_t> label(cells), scratch_label(cells);
  const column_view sorted{n, dim, View(value), View(label)};
  const column_view scratch{n, dim, View(scratch_value), View(scratch_label)};
  const run_options one_thread{1, nullptr, nullptr};
  SortCoordinates(points, View(z.position), sorted, scratch, one_thread);
  built_tree out;
  out.split_dim.assign(2 * static_cast<std::size_t>(n) - 1, -1);
  split_tree_probe probe;
  probe.link_after_skips = linked ? 0 : -1;
  probe.split_dim = View(out.split_dim);
  out.tree = BuildSplitTree(sorted, scratch, View(z.id_at), one_thread, probe);
  return out;
}

std::vector<int> IdsUnder(const split_tree& t, int32_t node) {
  return std::vector<int>(t.order.data() + t.start[node], t.order.data() + t.stop[node]);
}

std::vector<int> Sorted(std::vector<int> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A set of points given by ids, as the list functions take it: points in id
// order, a list per dimension.
struct list_set {
  std::vector<point> points;
  int dim;
  mylist* lists;
  list_set(const Coords& coords, const std::vector<int>& ids) : dim(static_cast<int>(coords[0].size())) {
    for (int id : Sorted(ids)) {
      std::vector<double> c = coords[id];
      points.emplace_back(c);
      points.back().id = id;
    }
    lists = dyad_test::SortedLists(points, static_cast<int>(points.size()), dim);
  }
  ~list_set() { FreeListSet(lists, dim); }
  list_set(const list_set&) = delete;
  list_set& operator=(const list_set&) = delete;

  // The ids of the first (LOWER) or last (UPPER) `count` of list d.
  std::vector<int> End(int d, HALF half, int count) const {
    std::vector<int> ids = dyad_test::ListIds(lists[d]);
    if (half == LOWER) return std::vector<int>(ids.begin(), ids.begin() + count);
    return std::vector<int>(ids.end() - count, ids.end());
  }
};

// LOWER when the points under `side` lie below the rest of `node`'s points
// in dimension d, UPPER when above.
HALF SideOfSplit(const Coords& coords, const split_tree& t, int32_t node, int32_t side, int d) {
  const std::vector<int> cut = IdsUnder(t, side);
  const std::set<int> cut_set(cut.begin(), cut.end());
  double cut_max = -INFINITY;
  double rest_min = INFINITY;
  for (int id : IdsUnder(t, node)) {
    if (cut_set.count(id) != 0) {
      cut_max = std::max(cut_max, coords[id][d]);
    } else {
      rest_min = std::min(rest_min, coords[id][d]);
    }
  }
  return cut_max < rest_min ? LOWER : UPPER;
}

class SplitRule : public ::testing::TestWithParam<split_case> {};

TEST_P(SplitRule, ArraysAndListsSplitAndBoundEveryNodeAlike) {
  const split_case& c = GetParam();
  const Coords coords = CasePoints(c);
  ASSERT_GE(coords.size(), 2u);
  const built_tree built = BuildOnArrays(coords, c.linked);
  const split_tree& t = built.tree;
  const int nodes = 2 * t.n - 1;
  std::vector<double> center(c.dim);
  for (int32_t i = 0; i < nodes; ++i) {
    SCOPED_TRACE("node " + std::to_string(i) + " of " + std::to_string(nodes));
    const list_set set(coords, IdsUnder(t, i));

    tree_node bounds{};
    bounds.center = center.data();
    FindCenter(set.lists, &bounds, c.dim);
    for (int j = 0; j < c.dim; ++j) ASSERT_EQ(t.center[static_cast<std::size_t>(i) * c.dim + j], center[j]) << j;
    ASSERT_EQ(t.radius[i], bounds.radius);
    if (t.left[i] < 0) continue;

    HALF half;
    int d = -1;
    int count = 0;
    FindSplit(set.lists, c.dim, &half, &d, &count);
    ASSERT_EQ(built.split_dim[i], d);
    const int32_t side = t.right[i];
    ASSERT_EQ(t.stop[side] - t.start[side], count);
    ASSERT_EQ(SideOfSplit(coords, t, i, side, d), half);
    ASSERT_EQ(Sorted(IdsUnder(t, side)), Sorted(set.End(d, half, count)));
  }
}

std::vector<split_case> Cases() {
  std::vector<split_case> cases;
  for (int dim = 1; dim <= 6; ++dim) {
    for (kind k : {kind::uniform, kind::ties, kind::grid, kind::powers, kind::midpoints}) {
      for (bool linked : {false, true}) cases.push_back(split_case{dim, 400, k, linked});
    }
  }
  // Full grids, where every split value is a coordinate of the grid.
  for (const auto& [dim, n] : {std::pair{2, 900}, std::pair{3, 343}, std::pair{6, 729}}) {
    cases.push_back(split_case{dim, n, kind::grid, false});
  }
  // Enough points for chains of many pieces.
  for (kind k : {kind::uniform, kind::powers}) cases.push_back(split_case{2, 5000, k, false});
  cases.push_back(split_case{3, 5000, kind::grid, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(RandomSets, SplitRule, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
