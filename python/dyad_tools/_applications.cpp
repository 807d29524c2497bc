// dyad_tools._applications: the minimum spanning tree, single linkage, the
// spanner and the closest pair of a NumPy array, computed by the core with
// the interpreter lock released. The Python face (dyad_tools.applications)
// checks the arguments and hands over a private C-contiguous float64 copy.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "core_call.h"
#include "dyad.h"

namespace py = pybind11;

namespace {

// compute(options) with the interpreter lock released and signals polled; a
// signal handler's exception is raised once the lock is back.
template <class Compute>
auto WithoutLock(int threads, Compute compute) {
  return dyad_python::RunCoreUnlocked(dyad_python::TeamSize(threads), compute);
}

// The rows of coords: a C-contiguous float64 array of two dimensions.
struct rows_view {
  const double* data;
  int n;
  int dim;
};

rows_view Rows(const py::array& coords) {
  if (coords.ndim() != 2 || !coords.dtype().is(py::dtype::of<double>()) ||
      (coords.flags() & py::array::c_style) == 0) {
    throw std::invalid_argument("coords must be a C-contiguous float64 array of two dimensions");
  }
  if (coords.shape(0) > INT32_MAX || coords.shape(1) > INT32_MAX) {
    throw std::invalid_argument("coords has too many rows or columns");
  }
  return rows_view{static_cast<const double*>(coords.data()), static_cast<int>(coords.shape(0)),
                   static_cast<int>(coords.shape(1))};
}

// The edges as an int64 (k, 2) array of (i, j) and a float64 (k,) array of
// lengths. The (i, j) array takes over the edges' block, rewritten in place
// (an edge and a row of two int64 are the same size), so that a large result
// is never held twice.
static_assert(sizeof(weighted_edge) == 2 * sizeof(int64_t), "an edge is a row of two int64");

py::tuple EdgeArrays(owned_array<weighted_edge> edges) {
  const py::ssize_t k = static_cast<py::ssize_t>(edges.size());
  py::array_t<double> lengths(k);
  double* l = lengths.mutable_data();
  if (k == 0) return py::make_tuple(py::array_t<int64_t>({k, static_cast<py::ssize_t>(2)}), lengths);
  weighted_edge* e = edges.data();
  for (py::ssize_t m = 0; m < k; ++m) l[m] = e[m].length;
  // Through memcpy: the block changes the type it holds.
  char* block = reinterpret_cast<char*>(e);
  for (py::ssize_t m = 0; m < k; ++m) {
    weighted_edge edge;
    std::memcpy(&edge, block + 16 * m, sizeof edge);
    const int64_t row[2] = {edge.i, edge.j};
    std::memcpy(block + 16 * m, row, sizeof row);
  }
  int64_t* ends = reinterpret_cast<int64_t*>(block);
  py::capsule owner(edges.data(), [](void* p) { CoreFree(p); });
  edges.release();
  return py::make_tuple(py::array_t<int64_t>({k, static_cast<py::ssize_t>(2)}, ends, owner), lengths);
}

py::tuple Emst(const py::array& coords, int threads) {
  const rows_view r = Rows(coords);
  return EdgeArrays(
      WithoutLock(threads, [&](const run_options& o) { return EuclideanMst(r.data, r.n, r.dim, o); }));
}

py::array SingleLinkageOf(const py::array& coords, int threads) {
  const rows_view r = Rows(coords);
  if (r.n < 2) throw std::invalid_argument("single linkage needs at least 2 points, got " + std::to_string(r.n));
  owned_array<double> z = WithoutLock(threads, [&](const run_options& o) {
    const owned_array<weighted_edge> tree = EuclideanMst(r.data, r.n, r.dim, o);
    return SingleLinkage(tree.data(), r.n, o);
  });
  const py::ssize_t rows = static_cast<py::ssize_t>(r.n) - 1;
  py::capsule owner(z.data(), [](void* p) { CoreFree(p); });
  double* block = z.release();
  return py::array_t<double>({rows, static_cast<py::ssize_t>(4)}, block, owner);
}

py::tuple SpannerOf(const py::array& coords, double t, int threads) {
  const rows_view r = Rows(coords);
  return EdgeArrays(
      WithoutLock(threads, [&](const run_options& o) { return Spanner(r.data, r.n, r.dim, t, o); }));
}

std::tuple<int64_t, int64_t, double> ClosestPairOf(const py::array& coords, int threads) {
  const rows_view r = Rows(coords);
  const weighted_edge e =
      WithoutLock(threads, [&](const run_options& o) { return ClosestPair(r.data, r.n, r.dim, o); });
  return {e.i, e.j, e.length};
}

}  // namespace

PYBIND11_MODULE(_applications, m) {
  m.doc() = "The graphs a decomposition gives; see dyad_tools.emst and its neighbours.";
  m.def("emst", &Emst, py::arg("coords"), py::arg("threads"),
        "The minimum spanning tree of the rows of coords: (edges, lengths).");
  m.def("single_linkage", &SingleLinkageOf, py::arg("coords"), py::arg("threads"),
        "The single-linkage matrix of the rows of coords.");
  m.def("spanner", &SpannerOf, py::arg("coords"), py::arg("t"), py::arg("threads"),
        "A t-spanner of the rows of coords: (edges, lengths).");
  m.def("closest_pair", &ClosestPairOf, py::arg("coords"), py::arg("threads"),
        "The closest pair of rows of coords: (i, j, distance).");
}
