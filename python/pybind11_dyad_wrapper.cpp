// The Python module `dyad`: the class `point` and the function `build_dyad`.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "dyad.h"

namespace py = pybind11;

namespace {

// The driver's result on its way to Python. Its caster builds the lists with
// the interpreter's own calls and frees each pair as soon as it is converted,
// so the C++ copy and the Python copy of a large result never both stand whole.
struct Decomposition {
  PairList pairs;
};

// A point's coordinates, in and out.
struct Coordinates {
  std::vector<double> values;
};

// The copies of the caller's points that one decomposition works on.
struct PointVector {
  std::vector<point> points;
};

PyObject* IdList(std::vector<int>& ids) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    PyObject* id = PyLong_FromLong(ids[k]);
    if (id == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), id);
  }
  std::vector<int>().swap(ids);
  return list;
}

PyObject* PairTuple(std::pair<std::vector<int>, std::vector<int>>& pair) {
  PyObject* first = IdList(pair.first);
  if (first == nullptr) return nullptr;
  PyObject* second = IdList(pair.second);
  if (second == nullptr) {
    Py_DECREF(first);
    return nullptr;
  }
  PyObject* tuple = PyTuple_New(2);
  if (tuple == nullptr) {
    Py_DECREF(first);
    Py_DECREF(second);
    return nullptr;
  }
  PyTuple_SET_ITEM(tuple, 0, first);
  PyTuple_SET_ITEM(tuple, 1, second);
  return tuple;
}

// Keeps the cyclic garbage collector off for its lifetime and restores its
// state after. The result's millions of new lists and tuples would otherwise
// set off a collection every few hundred of them, and full collections that
// walk every list already built; none of them can be part of a cycle.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

}  // namespace

namespace pybind11 {
namespace detail {

// The module's signatures read List[...]; these casters carry those names and
// leave the conversion itself to the library's list casters.
template <>
struct type_caster<Coordinates> {
  PYBIND11_TYPE_CASTER(Coordinates, const_name("List[float]"));

  bool load(handle src, bool convert) {
    make_caster<std::vector<double>> values;
    if (!values.load(src, convert)) return false;
    value.values = cast_op<std::vector<double>&&>(std::move(values));
    return true;
  }

  static handle cast(const Coordinates& coords, return_value_policy policy, handle parent) {
    return make_caster<std::vector<double>>::cast(coords.values, policy, parent);
  }
};

template <>
struct type_caster<PointVector> {
  PYBIND11_TYPE_CASTER(PointVector, const_name("List[") + make_caster<point>::name + const_name("]"));

  bool load(handle src, bool convert) {
    make_caster<std::vector<point>> points;
    if (!points.load(src, convert)) return false;
    value.points = cast_op<std::vector<point>&&>(std::move(points));
    return true;
  }
};

template <>
struct type_caster<Decomposition> {
  static constexpr auto name = const_name("List[Tuple[List[int], List[int]]]");

  static handle cast(Decomposition&& result, return_value_policy, handle) {
    const CollectorPause pause;
    PairList& pairs = result.pairs;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(pairs.size()));
    if (list == nullptr) throw error_already_set();
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      PyObject* tuple = PairTuple(pairs[k]);
      if (tuple == nullptr) {
        Py_DECREF(list);
        throw error_already_set();
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), tuple);
    }
    return list;
  }
};

}  // namespace detail
}  // namespace pybind11

PYBIND11_MODULE(dyad, m) {
  m.doc() = "Well-separated pair decomposition (DYAD) plugin";

  // The class is registered before build_dyad is defined, so that the
  // function's signature names it dyad.point.
  py::class_<point> point_class(m, "point");

  m.def(
      "build_dyad",
      [](int n, int dim, double s, PointVector points) {
        return Decomposition{run_dyad(n, dim, s, points.points)};
      },
      R"doc(The function that computes DYAD following the Callahan and Kosaraju O(n log(n)) algorithm)doc");

  point_class.def(py::init([](Coordinates& coords) { return point(coords.values); }))
      .def("coord", [](point& self) { return Coordinates{self.coordinates()}; });
}
