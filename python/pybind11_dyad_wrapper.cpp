// The Python module `dyad`: the class `point` and the function `build_dyad`.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "dyad.h"
#include "pair_lists.h"

namespace py = pybind11;

namespace {

// The points of one call: the caller's point objects, held for the call and
// read, never changed.
struct PointVector {
  std::vector<py::object> holders;
  std::vector<const point*> points;
};

// A point's coordinates, in and out.
struct Coordinates {
  std::vector<double> values;
};

// The decomposition on its way to Python.
struct Decomposition {
  decomposition pairs;
};

Decomposition BuildDyad(int n, int dim, double s, const PointVector& input) {
  if (dim < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  const std::vector<const point*>& points = input.points;
  CheckArguments(n, dim, s, points.size());
  // Every point is checked before anything is allocated per dimension: a
  // huge dim with short points is refused at once.
  for (int i = 0; i < n; ++i) CheckPoint(*points[i], i, dim);
  // The first n points' coordinates, row after row.
  const std::size_t width = static_cast<std::size_t>(dim);
  std::vector<double> rows(static_cast<std::size_t>(n) * width);
  for (int i = 0; i < n; ++i) {
    std::copy(points[i]->coord.begin(), points[i]->coord.begin() + dim, rows.begin() + i * width);
  }
  const run_options options{DefaultThreads(), dyad_python::StopOnSignal, nullptr};
  try {
    return Decomposition{Decompose(n, dim, s, rows.data(), static_cast<std::size_t>(n), options)};
  } catch (const interrupted&) {
    throw py::error_already_set();
  }
}

// Whether a point object's record exists: point.__new__ alone makes an
// object without one, whose memory the library would hand out unconstructed.
bool Initialised(py::handle obj) {
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  const py::detail::value_and_holder v_h =
      inst->get_value_and_holder(py::detail::get_type_info(typeid(point)), false);
  return v_h && v_h.holder_constructed();
}

[[noreturn]] void Uninitialised(const std::string& what) {
  throw py::type_error(what + " is a dyad.point whose __init__ was never called");
}

// The record of a point object, refusing one that has none.
struct InitialisedPoint {
  point* record;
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

  // A sequence other than str and bytes, of point objects only.
  bool load(handle src, bool convert) {
    if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) return false;
    const sequence items = reinterpret_borrow<sequence>(src);
    const std::size_t size = items.size();
    value.holders.reserve(size);
    value.points.reserve(size);
    for (std::size_t k = 0; k < size; ++k) {
      object item = items[k];
      if (item.is_none()) return false;
      if (isinstance<point>(item) && !Initialised(item)) Uninitialised("points[" + std::to_string(k) + "]");
      make_caster<point> caster;
      if (!caster.load(item, convert)) return false;
      value.points.push_back(&cast_op<point&>(caster));
      value.holders.push_back(std::move(item));
    }
    return true;
  }
};

// Reads and renders as the class itself, so that the method's signature
// stays ({%}) -> ...
template <>
struct type_caster<InitialisedPoint> {
  PYBIND11_TYPE_CASTER(InitialisedPoint, make_caster<point>::name);

  bool load(handle src, bool convert) {
    if (isinstance<point>(src) && !Initialised(src)) Uninitialised("self");
    make_caster<point> caster;
    if (!caster.load(src, convert)) return false;
    value.record = &cast_op<point&>(caster);
    return true;
  }
};

template <>
struct type_caster<Decomposition> {
  static constexpr auto name = const_name("List[Tuple[List[int], List[int]]]");

  static handle cast(Decomposition&& result, return_value_policy, handle) {
    const decomposition& d = result.pairs;
    const split_tree& t = d.tree;
    const int64_t nodes = t.n == 0 ? 0 : 2 * static_cast<int64_t>(t.n) - 1;
    PyObject* lists = dyad_python::PairsAsLists(dyad_python::pair_arrays{
        t.order.data(), t.n, t.start.data(), t.stop.data(), nodes, d.pairs.data(), d.pairs.size()});
    if (lists == nullptr) throw error_already_set();
    return lists;
  }
};

}  // namespace detail
}  // namespace pybind11

PYBIND11_MODULE(dyad, m) {
  m.doc() = "Well-separated pair decomposition (DYAD) plugin";

  // The class is registered before build_dyad is defined, so that the
  // function's signature names it dyad.point.
  py::class_<point> point_class(m, "point");

  m.def("build_dyad", &BuildDyad,
        R"doc(The function that computes DYAD following the Callahan and Kosaraju O(n log(n)) algorithm)doc");

  point_class.def(py::init([](Coordinates& coords) { return point(coords.values); }))
      .def("coord", [](InitialisedPoint self) { return Coordinates{self.record->coordinates()}; });
}
