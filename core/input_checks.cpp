// The checks a decomposition makes before it starts, and their messages.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "stages.h"

namespace {

// Node numbers of a tree of n points run up to 2n - 2 in an int32.
constexpr int kMostPoints = 1 << 30;

// Names a point by its index, as every message of these checks does.
std::string PointName(long i) { return "point " + std::to_string(i); }

// Throws at the first non-finite value among the row's first dim coordinates, naming the point,
// the coordinate's index and its value in full precision.
void CheckRow(const double* row, int i, int dim) {
  for (int j = 0; j < dim; ++j) {
    if (!std::isfinite(row[j])) {
      throw std::invalid_argument(PointName(i) + " has a non-finite coordinate: coordinate " +
                                  std::to_string(j) + " is " + Number(row[j]));
    }
  }
}

// A point seen through its id and its coordinates.
struct point_view {
  int32_t id;
  const double* row;
};

// Points ascending in coordinate 0, equal coordinates in ascending id. Only
// points with equal coordinate 0 can coincide, and they stand together; the
// first point (by id) equal to an earlier one, and the first of those, are
// reported.
// view(k) is the k-th of the n points in that order.
template <class View>
void CheckDistinct(std::size_t n, View view, int dim) {
  // Orders a run by coordinates 1 to dim-1, then by id, so coinciding points end up adjacent with
  // the smallest id first; with dim 1 only the ids decide.
  auto less_in_rest = [dim](const point_view& a, const point_view& b) {
    for (int j = 1; j < dim; ++j) {
      if (a.row[j] < b.row[j]) return true;
      if (b.row[j] < a.row[j]) return false;
    }
    return a.id < b.id;
  };
  auto equal_in_rest = [dim](const point_view& a, const point_view& b) {
    for (int j = 1; j < dim; ++j) {
      if (a.row[j] != b.row[j]) return false;
    }
    return true;
  };
  bool found = false;
  int32_t first = 0;
  int32_t second = 0;
  std::vector<point_view> run;
  // Needs view to ascend in coordinate 0, so that each stretch of equal coordinate 0 is one run
  // here.
  for (std::size_t k = 0; k < n;) {
    const double x = view(k).row[0];
    std::size_t end = k + 1;
    while (end < n && view(end).row[0] == x) ++end;
    // A run of one point cannot coincide with another.
    if (end - k > 1) {
      run.clear();
      for (std::size_t r = k; r < end; ++r) run.push_back(view(r));
      std::sort(run.begin(), run.end(), less_in_rest);
      // group is the index of the first point of the current block of equal points; each later
      // point is compared against it, not against its neighbour.
      std::size_t group = 0;
      for (std::size_t r = 1; r < run.size(); ++r) {
        if (!equal_in_rest(run[group], run[r])) {
          group = r;
        } else if (!found || run[r].id < second) {
          first = run[group].id;
          second = run[r].id;
          found = true;
        }
      }
    }
    k = end;
  }
  if (found) {
    throw std::invalid_argument(PointName(first) + " and " + PointName(second) +
                                " are equal; the points must be distinct");
  }
}

}  // namespace

// The checks run in this order, so a call with several faults reports only the first: dim, the
// sign of n, n against count, n against kMostPoints, then s.
void CheckArguments(int n, int dim, double s, std::size_t count) {
  if (dim < 1) {
    throw std::invalid_argument("dim must be at least 1, got " + std::to_string(dim));
  }
  if (n < 0) throw std::invalid_argument("n must not be negative, got " + std::to_string(n));
  if (static_cast<std::size_t>(n) > count) {
    throw std::invalid_argument("n = " + std::to_string(n) + " exceeds the number of points (" +
                                std::to_string(count) + ")");
  }
  if (n > kMostPoints) {
    throw std::invalid_argument("n = " + std::to_string(n) +
                                " exceeds the most points one decomposition can take (" +
                                std::to_string(kMostPoints) + ")");
  }
  if (!std::isfinite(s)) throw std::invalid_argument("s must be a finite number, got " + Number(s));
}

// Entries of coord beyond dim are neither checked nor rejected.
void CheckPoint(const point& p, int i, int dim) {
  const std::vector<double>& c = p.coord;
  if (c.size() < static_cast<std::size_t>(dim)) {
    throw std::invalid_argument(PointName(i) + " has " + std::to_string(c.size()) +
                                " coordinates, fewer than dim = " + std::to_string(dim));
  }
  CheckRow(c.data(), i, dim);
}

void CheckRows(rows_view rows) {
  for (int i = 0; i < rows.n; ++i) CheckRow(rows.row(i), i, rows.dim);
}

// Both ends can be finite while their difference overflows: lo = -1e308 and hi = 1e308 give about
// 2e308, which is infinite.
void CheckSpreads(const bounding_box& box) {
  for (std::size_t j = 0; j < box.lo.size(); ++j) {
    if (std::isinf(box.hi[j] - box.lo[j])) {
      throw std::invalid_argument("the coordinates in dimension " + std::to_string(j) +
                                  " span a range wider than the largest double (from " +
                                  Number(box.lo[j]) + " to " + Number(box.hi[j]) + ")");
    }
  }
}

// Starts the box at row 0, so rows.n must be at least 1.
bounding_box CheckedBoundingBox(rows_view rows) {
  const int dim = rows.dim;
  const double* first = rows.row(0);
  bounding_box box{std::vector<double>(first, first + dim), std::vector<double>(first, first + dim)};
  for (int i = 1; i < rows.n; ++i) {
    const double* row = rows.row(i);
    for (int j = 0; j < dim; ++j) {
      box.lo[j] = std::min(box.lo[j], row[j]);
      box.hi[j] = std::max(box.hi[j], row[j]);
    }
  }
  CheckSpreads(box);
  return box;
}

void CheckDistinctRows(rows_view rows, array_view<const int32_t> labels, array_view<const int32_t> id_of) {
  CheckDistinct(
      static_cast<std::size_t>(rows.n),
      [rows, labels, id_of](std::size_t k) {
        // labels lists the points in ascending coordinate 0; when id_of is non-empty it maps a
        // label to the id, otherwise the label is the id, and the row is fetched by that id.
        const int32_t id = id_of.size > 0 ? id_of[labels[k]] : labels[k];
        return point_view{id, rows.row(static_cast<std::size_t>(id))};
      },
      rows.dim);
}

void CheckDistinctLists(const mylist* lists, int dim) {
  std::vector<point_view> by_x;
  // Only lists[0] is walked, and it must ascend in coordinate 0 as CheckDistinct requires.
  for (const list_elt* e = lists[0].head; e != nullptr; e = e->next) {
    by_x.push_back(point_view{e->pt->id, e->pt->coord.data()});
  }
  CheckDistinct(by_x.size(), [&by_x](std::size_t k) { return by_x[k]; }, dim);
}

std::string Number(double x) {
  char text[32];
  // 17 significant digits are enough to tell any two doubles apart, and the text fits in 32
  // characters.
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}
