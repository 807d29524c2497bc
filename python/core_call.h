// Runs the core without the interpreter lock, so that other Python threads
// run while it computes. Every extension function that runs the core goes
// through RunCoreUnlocked.
//
// While the core runs, the calling thread takes the lock back only to let
// Python run its signal handlers, at most once every kSignalPollInterval: a
// handler that raises (KeyboardInterrupt on Ctrl-C) stops the core, and its
// exception is what the call raises. Signal handlers run on the main thread
// only, so a call from any other thread never takes the lock back before the
// core is done. The core's own threads never touch Python objects.
//
// What the core reads must not change under it: give it values that no
// Python code can reach (a private copy), never a caller's buffer.
#ifndef DYAD_PYTHON_CORE_CALL_H
#define DYAD_PYTHON_CORE_CALL_H

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pythread.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "dyad.h"

namespace dyad_python {

// The most threads one call may ask for, as with DYAD_NUM_THREADS.
constexpr int kMostThreads = 1024;

// A call's `threads` argument as a team size: 0 means DefaultThreads(), 1 to
// kMostThreads that many; anything else is std::invalid_argument.
inline int TeamSize(int threads) {
  if (threads < 0 || threads > kMostThreads) {
    throw std::invalid_argument("threads must be from 1 to " + std::to_string(kMostThreads) + ", got " +
                                std::to_string(threads));
  }
  return threads > 0 ? threads : DefaultThreads();
}

// Long enough that the core, which may wait for the lock each time another
// Python thread holds it, loses little; short enough that Ctrl-C answers
// within a few tens of milliseconds.
constexpr std::chrono::milliseconds kSignalPollInterval{10};

// The state of one call that runs the core unlocked.
struct unlocked_call {
  PyThreadState* thread_state = nullptr;  // the caller's, while it lacks the lock
  bool on_main_thread = false;
  std::chrono::steady_clock::time_point next_poll;
  // The exception a signal handler raised, until the lock is held again.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

// The core's stop check: takes the lock, runs pending signal handlers and
// gives the lock back, not more often than kSignalPollInterval. True once a
// handler has raised; its exception is kept in `call`.
inline bool StopOnSignalUnlocked(void* data) {
  unlocked_call& call = *static_cast<unlocked_call*>(data);
  if (call.type != nullptr) return true;
  if (!call.on_main_thread) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < call.next_poll) return false;
  PyEval_RestoreThread(call.thread_state);
  if (PyErr_CheckSignals() != 0) PyErr_Fetch(&call.type, &call.value, &call.traceback);
  call.thread_state = PyEval_SaveThread();
  call.next_poll = std::chrono::steady_clock::now() + kSignalPollInterval;
  return call.type != nullptr;
}

// Gives the lock up for its lifetime; takes it back on every way out.
class LockReleased {
 public:
  explicit LockReleased(unlocked_call& call) : call_(call) { call_.thread_state = PyEval_SaveThread(); }
  ~LockReleased() { PyEval_RestoreThread(call_.thread_state); }
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;

 private:
  unlocked_call& call_;
};

// Whether the calling thread is the one on which Python runs signal handlers.
inline bool OnMainThread() {
  namespace py = pybind11;
  const py::object main = py::module_::import("threading").attr("main_thread")();
  return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// Returns work(options), run with the interpreter lock released; options
// holds `threads` and the signal poll. Called with the lock held; returns,
// and throws, with it held. If a signal handler raised, throws
// error_already_set with that exception (even if the core failed otherwise
// meanwhile: the handler's exception is the one the caller asked for);
// anything else work throws passes through.
template <class Work>
auto RunCoreUnlocked(int threads, Work&& work) -> decltype(work(std::declval<const run_options&>())) {
  unlocked_call call;
  call.on_main_thread = OnMainThread();
  call.next_poll = std::chrono::steady_clock::now() + kSignalPollInterval;
  const run_options options{threads, StopOnSignalUnlocked, &call};
  try {
    const LockReleased released(call);
    return work(options);
  } catch (...) {
    if (call.type == nullptr) throw;
    PyErr_Restore(call.type, call.value, call.traceback);
    throw pybind11::error_already_set();
  }
}

}  // namespace dyad_python

#endif  // DYAD_PYTHON_CORE_CALL_H
