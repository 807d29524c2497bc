// dyad_tools._decompose: the decomposition of a NumPy array into NumPy arrays,
// and the conversions of those arrays into Python lists and JSON lines. The
// Python face (dyad_tools.decompose) checks and converts the input first.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core_call.h"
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

// Views of more columns than this would not fit a point's int dimension.
constexpr py::ssize_t kWidest = std::numeric_limits<int>::max();

// coords: two dimensions of float64 in the machine's byte order, any strides.
// Returns its width.
int CheckedWidth(const py::array& coords) {
  if (coords.ndim() != 2 || !py::dtype::of<double>().equal(coords.dtype())) {
    throw std::invalid_argument("coords must be a float64 array of two dimensions");
  }
  const py::ssize_t width = coords.shape(1);
  if (width > kWidest) {
    throw std::invalid_argument("coords has " + std::to_string(width) + " columns, more than a point can have (" +
                                std::to_string(kWidest) + ")");
  }
  return static_cast<int>(width);
}

// A copy of the first n rows of coords (n <= its rows), row after row. The
// core works on it: the caller's array can change while the core runs (a
// signal handler, another thread), and the checks and every later read must
// see the same values.
owned_array<double> PrivateRows(const py::array& coords, int n, int dim) {
  const std::size_t width = static_cast<std::size_t>(dim);
  owned_array<double> rows(static_cast<std::size_t>(n) * width);
  if (rows.size() == 0) return rows;
  const char* const base = static_cast<const char*>(coords.data());
  if ((coords.flags() & py::array::c_style) != 0) {
    std::memcpy(rows.data(), base, rows.size() * sizeof(double));
    return rows;
  }
  const py::ssize_t row_step = coords.strides(0);
  const py::ssize_t column_step = coords.strides(1);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < dim; ++j) {
      std::memcpy(&rows[i * width + j], base + i * row_step + j * column_step, sizeof(double));
    }
  }
  return rows;
}

py::dict DecomposeArray(const py::array& coords, int n, double s, int threads) {
  const int dim = CheckedWidth(coords);
  CheckArguments(n, dim, s, static_cast<std::size_t>(coords.shape(0)));
  const int team = dyad_python::TeamSize(threads);
  const owned_array<double> rows = PrivateRows(coords, n, dim);
  decomposition d = dyad_python::RunCoreUnlocked(team, [&](const run_options& options) {
    return Decompose(n, dim, s, rows.data(), static_cast<std::size_t>(n), options);
  });
  return ArraysOf(d);
}

using ints = py::array_t<int32_t, py::array::c_style>;

[[noreturn]] void NotADecomposition() { throw std::invalid_argument(dyad_python::kNotADecomposition); }

// The arrays of a decomposition, of the right shapes.
dyad_python::pair_arrays Arrays(const ints& order, const ints& start, const ints& stop, const ints& pairs) {
  if (order.ndim() != 1 || start.ndim() != 1 || stop.ndim() != 1 || start.shape(0) != stop.shape(0) ||
      pairs.ndim() != 2 || pairs.shape(1) != 2 || order.shape(0) > kWidest) {
    NotADecomposition();
  }
  return dyad_python::pair_arrays{order.data(),
                                  static_cast<int32_t>(order.shape(0)),
                                  start.data(),
                                  stop.data(),
                                  static_cast<int64_t>(start.shape(0)),
                                  reinterpret_cast<const node_pair*>(pairs.data()),
                                  static_cast<std::size_t>(pairs.shape(0))};
}

py::object ToLists(const ints& order, const ints& start, const ints& stop, const ints& pairs) {
  PyObject* lists = dyad_python::PairsAsLists(Arrays(order, start, stop, pairs));
  if (lists == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(lists);
}

// Writes "[id, id, ...]" at `out` and returns the end.
char* WriteIds(char* out, const int32_t* ids, dyad_python::id_range range) {
  *out++ = '[';
  for (int32_t k = range.first; k < range.last; ++k) {
    if (k > range.first) {
      *out++ = ',';
      *out++ = ' ';
    }
    out = std::to_chars(out, out + 11, ids[k]).ptr;
  }
  *out++ = ']';
  return out;
}

// The most bytes the JSON line of a pair of `ids` ids takes: "[[", "], [",
// "]]\n" (9 bytes) and, per id, at most 11 characters and the 2 of a
// separator.
std::size_t MostLineBytes(std::size_t ids) { return 9 + 13 * ids; }

// As many pairs from `first` on as fit into `buffer`, as JSON lines
// "[[ids...], [ids...]]\n" with the separators of json.dumps. Returns the
// bytes written and the next pair; (0, first) when pair `first` alone does
// not fit.
std::pair<std::size_t, std::size_t> JsonLines(py::buffer buffer, const ints& order, const ints& start,
                                              const ints& stop, const ints& pairs, std::size_t first) {
  const dyad_python::pair_arrays a = Arrays(order, start, stop, pairs);
  const py::buffer_info info = buffer.request(true);
  if (info.ndim != 1 || info.itemsize != 1 || (info.size > 1 && info.strides[0] != 1)) {
    throw std::invalid_argument("buffer must be a contiguous, writable buffer of bytes");
  }
  char* const begin = static_cast<char*>(info.ptr);
  const std::size_t size = static_cast<std::size_t>(info.size);
  std::size_t used = 0;
  std::size_t k = first;
  for (; k < a.count; ++k) {
    dyad_python::id_range u{};
    dyad_python::id_range v{};
    if (!dyad_python::PairRanges(a, k, u, v)) NotADecomposition();
    const std::size_t ids = static_cast<std::size_t>(u.last - u.first) + static_cast<std::size_t>(v.last - v.first);
    if (MostLineBytes(ids) > size - used) break;
    char* out = begin + used;
    *out++ = '[';
    out = WriteIds(out, a.order, u);
    *out++ = ',';
    *out++ = ' ';
    out = WriteIds(out, a.order, v);
    *out++ = ']';
    *out++ = '\n';
    used = static_cast<std::size_t>(out - begin);
  }
  return {used, k};
}

}  // namespace

PYBIND11_MODULE(_decompose, m) {
  m.doc() = "The decomposition of NumPy arrays; see dyad_tools.decompose.";
  m.def("check_arguments", &CheckArguments, py::arg("n"), py::arg("dim"), py::arg("s"),
        py::arg("rows"), "Raises ValueError as the decomposition would for these arguments.");
  m.def("decompose", &DecomposeArray, py::arg("coords"), py::arg("n"), py::arg("s"), py::arg("threads"),
        "The arrays of the decomposition of the first n rows of coords (float64, any layout), "
        "computed on a copy of them without the interpreter lock; threads 0 for the default.");
  m.def("to_lists", &ToLists, py::arg("order"), py::arg("start"), py::arg("stop"), py::arg("pairs"),
        "The pairs as build_dyad returns them.");
  m.def("json_lines", &JsonLines, py::arg("buffer"), py::arg("order"), py::arg("start"), py::arg("stop"),
        py::arg("pairs"), py::arg("first"),
        "Writes as many pairs from first on as fit into buffer as JSON lines; returns the bytes "
        "written and the next pair.");
}
