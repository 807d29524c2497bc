// dyad_tools._decompose: the decomposition of a NumPy array into NumPy arrays,
// and the conversions of those arrays into Python lists and JSON lines. The
// Python face (dyad_tools.decompose) checks and converts the input first.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "dyad.h"
#include "pair_lists.h"

namespace py = pybind11;

namespace {

// A NumPy array over a block of the core's, which frees the block when the
// array goes.
template <class T>
py::array Adopt(owned_array<T>& values, std::vector<py::ssize_t> shape) {
  if (values.size() == 0) return py::array_t<T>(shape);
  T* block = values.release();
  py::capsule owner(block, [](void* p) { CoreFree(p); });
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

void CheckArgumentsForPython(int n, int dim, double s, std::size_t rows) { CheckArguments(n, dim, s, rows); }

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

// The arrays of a decomposition, checked so that every pair names nodes
// whose ranges lie in the leaf order.
dyad_python::pair_arrays Checked(const ints& order, const ints& start, const ints& stop, const ints& pairs) {
  if (order.ndim() != 1 || start.ndim() != 1 || stop.ndim() != 1 || start.shape(0) != stop.shape(0) ||
      pairs.ndim() != 2 || pairs.shape(1) != 2) {
    throw std::invalid_argument("not the arrays of a decomposition");
  }
  const int32_t n = static_cast<int32_t>(order.shape(0));
  const int64_t nodes = start.shape(0);
  const int32_t* first = start.data();
  const int32_t* last = stop.data();
  const node_pair* p = reinterpret_cast<const node_pair*>(pairs.data());
  const std::size_t count = static_cast<std::size_t>(pairs.shape(0));
  for (int64_t i = 0; i < nodes; ++i) {
    if (first[i] < 0 || first[i] > last[i] || last[i] > n) throw std::invalid_argument("not the arrays of a decomposition");
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (p[k].first < 0 || p[k].first >= nodes || p[k].second < 0 || p[k].second >= nodes) {
      throw std::invalid_argument("not the arrays of a decomposition");
    }
  }
  return dyad_python::pair_arrays{order.data(), n, first, last, p, count};
}

py::object ToLists(const ints& order, const ints& start, const ints& stop, const ints& pairs) {
  PyObject* lists = dyad_python::PairsAsLists(Checked(order, start, stop, pairs));
  if (lists == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(lists);
}

void AppendIds(std::string& text, const int32_t* ids, int32_t first, int32_t last) {
  char digits[16];
  text += '[';
  for (int32_t k = first; k < last; ++k) {
    if (k > first) text += ", ";
    const auto end = std::to_chars(digits, digits + sizeof digits, ids[k]).ptr;
    text.append(digits, end);
  }
  text += ']';
}

// Pairs [first, last) as JSON lines, "[[ids...], [ids...]]\n" each, the
// separators those of json.dumps.
py::bytes JsonLines(const ints& order, const ints& start, const ints& stop, const ints& pairs,
                    std::size_t first, std::size_t last) {
  const dyad_python::pair_arrays a = Checked(order, start, stop, pairs);
  if (first > last || last > a.count) throw std::invalid_argument("pair range out of bounds");
  std::string text;
  for (std::size_t k = first; k < last; ++k) {
    const node_pair p = a.pairs[k];
    text += '[';
    AppendIds(text, a.order, a.start[p.first], a.stop[p.first]);
    text += ", ";
    AppendIds(text, a.order, a.start[p.second], a.stop[p.second]);
    text += "]\n";
  }
  return py::bytes(text);
}

}  // namespace

PYBIND11_MODULE(_decompose, m) {
  m.doc() = "The decomposition of NumPy arrays; see dyad_tools.decompose.";
  m.def("check_arguments", &CheckArgumentsForPython, py::arg("n"), py::arg("dim"), py::arg("s"),
        py::arg("rows"), "Raises ValueError as the decomposition would for these arguments.");
  m.def("decompose", &DecomposeArray, py::arg("coords"), py::arg("n"), py::arg("s"), py::arg("threads"),
        "The arrays of the decomposition of the first n rows of coords.");
  m.def("to_lists", &ToLists, py::arg("order"), py::arg("start"), py::arg("stop"), py::arg("pairs"),
        "The pairs as build_dyad returns them.");
  m.def("json_lines", &JsonLines, py::arg("order"), py::arg("start"), py::arg("stop"), py::arg("pairs"),
        py::arg("first"), py::arg("last"), "Pairs first .. last-1 as JSON lines.");
}
