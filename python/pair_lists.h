// A decomposition's pairs as Python objects: a list of 2-tuples, each of two
// lists of ints. Shared by the module dyad and dyad_tools' array module.
// Every function here runs on the calling thread, which holds the
// interpreter lock.
#ifndef DYAD_PYTHON_PAIR_LISTS_H
#define DYAD_PYTHON_PAIR_LISTS_H

#include <Python.h>

#include <cstdint>
#include <vector>

#include "dyad.h"

namespace dyad_python {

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

// The references of one int object per leaf position, released on the way out.
class LeafInts {
 public:
  LeafInts() = default;
  LeafInts(const LeafInts&) = delete;
  LeafInts& operator=(const LeafInts&) = delete;
  ~LeafInts() {
    for (PyObject* x : ints_) Py_XDECREF(x);
  }
  std::vector<PyObject*>& ints() { return ints_; }

 private:
  std::vector<PyObject*> ints_;
};

// The stop check of a decomposition run for Python: true, with the Python
// exception set, once a signal handler has raised (KeyboardInterrupt on Ctrl-C).
inline bool StopOnSignal(void*) { return PyErr_CheckSignals() != 0; }

// A new list holding ints[first .. last - 1], each with a new reference,
// not yet tracked by the collector.
inline PyObject* ListOfInts(PyObject* const* ints, int32_t first, int32_t last) {
  PyObject* list = PyList_New(last - first);
  if (list == nullptr) return nullptr;
  PyObject_GC_UnTrack(list);
  for (int32_t k = first; k < last; ++k) {
    Py_INCREF(ints[k]);
    PyList_SET_ITEM(list, k - first, ints[k]);
  }
  return list;
}

// Hands the containers of result[0 .. count - 1] to the collector, the list
// itself too. Each of them is tracked exactly once: they were made
// untracked, and no Python code could reach them before this.
inline void TrackResult(PyObject* result, Py_ssize_t count) {
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* tuple = PyList_GET_ITEM(result, k);
    PyObject_GC_Track(PyTuple_GET_ITEM(tuple, 0));
    PyObject_GC_Track(PyTuple_GET_ITEM(tuple, 1));
    PyObject_GC_Track(tuple);
  }
  PyObject_GC_Track(result);
}

// Releases the unfinished result of a call that a signal handler stopped
// after `done` pairs. Dropping millions of lists takes seconds, so when the
// pending exception can hold them they go with it instead, as a whole list of
// the pairs converted so far: its handler runs at once, and the lists are
// freed when the exception is. The slots after `done` were never filled; the
// list is cut to its filled part before anything else can see it.
// The containers stay out of the collector, as they were made: tracking them
// would make the collector's next pass over the young objects walk every one
// of them (at a million points, 0.3 s for the list alone and over 2 s with
// its tuples and lists, before the handler's exception arrives), and they
// can be part of no cycle unless code puts one there. An untracked container
// is a whole Python object; the collector merely does not look into it.
inline void HandOverToException(PyObject* unfinished, Py_ssize_t done) {
  Py_SET_SIZE(unfinished, done);
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && PyObject_SetAttrString(value, "_dyad_unfinished_result", unfinished) != 0) {
    PyErr_Clear();
  }
  Py_DECREF(unfinished);
  PyErr_Restore(type, value, traceback);
}

// Drops a result whose slots from `done` on were never filled.
inline void DropUnfinished(PyObject* unfinished, Py_ssize_t done) {
  Py_SET_SIZE(unfinished, done);
  Py_DECREF(unfinished);
}

// The tree's leaf order and node ranges, and a run of pairs, as arrays.
struct pair_arrays {
  const int32_t* order;  // n ids in leaf order
  int32_t n;
  const int32_t* start;  // per node
  const int32_t* stop;
  int64_t nodes;
  const node_pair* pairs;
  std::size_t count;
};

// Where the ids of one group of a pair lie in the leaf order.
struct id_range {
  int32_t first;
  int32_t last;  // exclusive
};

// The two groups of pair k, each value read once (the arrays may be a
// caller's, which a signal handler or another thread can rewrite between two
// reads). False if the pair does not name two nodes whose points lie in the
// leaf order.
inline bool PairRanges(const pair_arrays& a, std::size_t k, id_range& first, id_range& second) {
  const node_pair p = a.pairs[k];
  id_range* const ranges[] = {&first, &second};
  const int32_t nodes[] = {p.first, p.second};
  for (int side = 0; side < 2; ++side) {
    const int32_t node = nodes[side];
    if (node < 0 || node >= a.nodes) return false;
    const id_range r{a.start[node], a.stop[node]};
    if (r.first < 0 || r.first > r.last || r.last > a.n) return false;
    *ranges[side] = r;
  }
  return true;
}

// The message of a pair that PairRanges refuses.
inline constexpr const char* kNotADecomposition = "not the arrays of a decomposition";

// The pairs as a new Python list of 2-tuples of lists of ids, or null with a
// Python exception set (MemoryError, ValueError for a pair that names no
// valid ranges, or what a signal handler raised). All lists that name a point
// share one int object, and those objects are made in leaf order: the ids of
// every list are a run of the leaf order, so a list's items lie side by side
// in memory. The containers stay out of the collector until the result is
// whole: a signal that stops the conversion then leaves the collector nothing
// of it to walk, and the finished result joins the collector in one pass.
inline PyObject* PairsAsLists(const pair_arrays& a) {
  const CollectorPause pause;
  LeafInts leaf_ints;
  std::vector<PyObject*>& ints = leaf_ints.ints();
  ints.reserve(static_cast<std::size_t>(a.n));
  for (int32_t k = 0; k < a.n; ++k) {
    PyObject* id = PyLong_FromLong(a.order[k]);
    if (id == nullptr) return nullptr;
    ints.push_back(id);
  }
  PyObject* result = PyList_New(static_cast<Py_ssize_t>(a.count));
  if (result == nullptr) return nullptr;
  PyObject_GC_UnTrack(result);
  for (std::size_t k = 0; k < a.count; ++k) {
    const Py_ssize_t done = static_cast<Py_ssize_t>(k);
    if (k % 4096 == 4095 && PyErr_CheckSignals() != 0) {
      HandOverToException(result, done);
      return nullptr;
    }
    id_range ids_first{};
    id_range ids_second{};
    if (!PairRanges(a, k, ids_first, ids_second)) {
      DropUnfinished(result, done);
      PyErr_SetString(PyExc_ValueError, kNotADecomposition);
      return nullptr;
    }
    PyObject* first = ListOfInts(ints.data(), ids_first.first, ids_first.last);
    PyObject* second = first == nullptr ? nullptr : ListOfInts(ints.data(), ids_second.first, ids_second.last);
    PyObject* tuple = second == nullptr ? nullptr : PyTuple_New(2);
    if (tuple == nullptr) {
      Py_XDECREF(first);
      Py_XDECREF(second);
      DropUnfinished(result, done);
      return nullptr;
    }
    PyObject_GC_UnTrack(tuple);
    PyTuple_SET_ITEM(tuple, 0, first);
    PyTuple_SET_ITEM(tuple, 1, second);
    PyList_SET_ITEM(result, done, tuple);
  }
  TrackResult(result, static_cast<Py_ssize_t>(a.count));
  return result;
}

}  // namespace dyad_python

#endif  // DYAD_PYTHON_PAIR_LISTS_H
