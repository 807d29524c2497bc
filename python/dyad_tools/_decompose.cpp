// dyad_tools._decompose: the decomposition of a NumPy array into NumPy arrays,
// and the conversions of those arrays into Python lists and JSON lines. The
// Python face (dyad_tools.decompose) checks and converts the input first.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "dyad.h"
#include "pair_lists.h"

namespace py = pybind11;

namespace {

// A NumPy array over a block of the core's, which frees the block when the
// array goes.
template <class T>
py::array Adopt(owned_array<T>& values, std::vector<py::ssize_t> shape) {
  if (values.size() == 0) return py::array_t<T>(shape);
  py::capsule owner(values.data(), [](void* p) { CoreFree(p); });
  T* block = values.release();
  return py::array_t<T>(shape, block, owner);
}

py::dict ArraysOf(decomposition& d) {
  split_tree& t = d.tree;
  const py::ssize_t nodes = t.n == 0 ? 0 : 2 * static_cast<py::ssize_t>(t.n) - 1;
  py::dict out;
  out["order"] = Adopt(t.order, {t.n});
  out["start"] = Adopt(t.start, {nodes});
  out["stop"] = Adopt(t.stop, {nodes});
  out["left"] = Adopt(t.left, {nodes});
  out["right"] = Adopt(t.right, {nodes});
  out["center"] = Adopt(t.center, {nodes, static_cast<py::ssize_t>(t.dim)});
  out["radius"] = Adopt(t.radius, {nodes});
  const py::ssize_t m = static_cast<py::ssize_t>(d.pairs.size());
  owned_array<int32_t> flat(reinterpret_cast<int32_t*>(d.pairs.release()), 2 * static_cast<std::size_t>(m));
  out["pairs"] = Adopt(flat, {m, 2});
  return out;
}

// coords: a float64, C-contiguous array of at least n rows of dim values;
// threads 0 for the default.
py::dict DecomposeArray(const py::array& coords, int n, double s, int threads) {
  if (coords.ndim() != 2 || !coords.dtype().is(py::dtype::of<double>()) ||
      (coords.flags() & py::array::c_style) == 0) {
    throw std::invalid_argument("coords must be a C-contiguous float64 array of two dimensions");
  }
  const int dim = static_cast<int>(coords.shape(1));
  const run_options options{threads > 0 ? threads : DefaultThreads(), dyad_python::StopOnSignal, nullptr};
  decomposition d;
  try {
    d = Decompose(n, dim, s, static_cast<const double*>(coords.data()),
                  static_cast<std::size_t>(coords.shape(0)), options);
  } catch (const interrupted&) {
    throw py::error_already_set();
  }
  return ArraysOf(d);
}

using ints = py::array_t<int32_t, py::array::c_style>;

[[noreturn]] void NotADecomposition() { throw std::invalid_argument("not the arrays of a decomposition"); }

// The arrays of a decomposition, of the right shapes.
dyad_python::pair_arrays Arrays(const ints& order, const ints& start, const ints& stop, const ints& pairs) {
  if (order.ndim() != 1 || start.ndim() != 1 || stop.ndim() != 1 || start.shape(0) != stop.shape(0) ||
      pairs.ndim() != 2 || pairs.shape(1) != 2) {
    NotADecomposition();
  }
  return dyad_python::pair_arrays{order.data(), static_cast<int32_t>(order.shape(0)), start.data(), stop.data(),
                                  reinterpret_cast<const node_pair*>(pairs.data()),
                                  static_cast<std::size_t>(pairs.shape(0))};
}

// Pair k names nodes whose points lie in the leaf order.
void CheckPair(const dyad_python::pair_arrays& a, int64_t nodes, std::size_t k) {
  for (const int32_t node : {a.pairs[k].first, a.pairs[k].second}) {
    if (node < 0 || node >= nodes || a.start[node] < 0 || a.start[node] > a.stop[node] || a.stop[node] > a.n) {
      NotADecomposition();
    }
  }
}

py::object ToLists(const ints& order, const ints& start, const ints& stop, const ints& pairs) {
  const dyad_python::pair_arrays a = Arrays(order, start, stop, pairs);
  for (std::size_t k = 0; k < a.count; ++k) CheckPair(a, start.shape(0), k);
  PyObject* lists = dyad_python::PairsAsLists(a);
  if (lists == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(lists);
}

// Writes "[id, id, ...]" at `out` and returns the end.
char* WriteIds(char* out, const int32_t* ids, int32_t first, int32_t last) {
  *out++ = '[';
  for (int32_t k = first; k < last; ++k) {
    if (k > first) {
      *out++ = ',';
      *out++ = ' ';
    }
    out = std::to_chars(out, out + 11, ids[k]).ptr;
  }
  *out++ = ']';
  return out;
}

// As many pairs from `first` on as fit into `buffer`, as JSON lines
// "[[ids...], [ids...]]\n" with the separators of json.dumps. Returns the
// bytes written and the next pair; (0, first) when pair `first` alone does
// not fit.
std::pair<std::size_t, std::size_t> JsonLines(py::buffer buffer, const ints& order, const ints& start,
                                              const ints& stop, const ints& pairs, std::size_t first) {
  const dyad_python::pair_arrays a = Arrays(order, start, stop, pairs);
  const py::buffer_info info = buffer.request(true);
  if (info.ndim != 1 || info.itemsize != 1) throw std::invalid_argument("buffer must hold bytes");
  char* const begin = static_cast<char*>(info.ptr);
  const char* const end = begin + info.size;
  char* out = begin;
  std::size_t k = first;
  for (; k < a.count; ++k) {
    CheckPair(a, start.shape(0), k);
    const node_pair p = a.pairs[k];
    const std::size_t ids = static_cast<std::size_t>(a.stop[p.first] - a.start[p.first] + a.stop[p.second] -
                                                     a.start[p.second]);
    // At most 11 characters an id and 2 between ids; 8 more a line.
    if (13 * ids + 8 > static_cast<std::size_t>(end - out)) break;
    *out++ = '[';
    out = WriteIds(out, a.order, a.start[p.first], a.stop[p.first]);
    *out++ = ',';
    *out++ = ' ';
    out = WriteIds(out, a.order, a.start[p.second], a.stop[p.second]);
    *out++ = ']';
    *out++ = '\n';
  }
  return {static_cast<std::size_t>(out - begin), k};
}

}  // namespace

PYBIND11_MODULE(_decompose, m) {
  m.doc() = "The decomposition of NumPy arrays; see dyad_tools.decompose.";
  m.def("check_arguments", &CheckArguments, py::arg("n"), py::arg("dim"), py::arg("s"),
        py::arg("rows"), "Raises ValueError as the decomposition would for these arguments.");
  m.def("decompose", &DecomposeArray, py::arg("coords"), py::arg("n"), py::arg("s"), py::arg("threads"),
        "The arrays of the decomposition of the first n rows of coords.");
  m.def("to_lists", &ToLists, py::arg("order"), py::arg("start"), py::arg("stop"), py::arg("pairs"),
        "The pairs as build_dyad returns them.");
  m.def("json_lines", &JsonLines, py::arg("buffer"), py::arg("order"), py::arg("start"), py::arg("stop"),
        py::arg("pairs"), py::arg("first"),
        "Writes as many pairs from first on as fit into buffer as JSON lines; returns the bytes "
        "written and the next pair.");
}
