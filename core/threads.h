// The threads of one decomposition: a team started only when more than one
// thread is asked for, tasks that never let an exception escape, and the
// checks through which every thread learns that the run must stop.
#ifndef DYAD_CORE_THREADS_H
#define DYAD_CORE_THREADS_H

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "dyad.h"

// The state all threads of one run share. The first failure of any thread
// (an exception, or the caller asking to stop) is kept; from then on every
// thread stops at its next check and the run rethrows that failure.
struct run_state {
  explicit run_state(const run_options& options);
  run_state(const run_state&) = delete;
  run_state& operator=(const run_state&) = delete;

  int threads;                     // 1 in a forked child, whatever was asked
  bool (*stop_requested)(void*);   // polled on `caller` only
  void* stop_data;
  std::thread::id caller;
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::exception_ptr failure;      // the first one; guarded by mutex
};

// A run over fewer points (or pairs) than this stays on the calling thread:
// its parallel parts would not begin, and starting a team costs more than
// all its work.
constexpr std::size_t kTeamFrom = 1 << 13;

// The options for a run over `items` points or pairs.
inline run_options ForWork(run_options options, std::size_t items) {
  if (items < kTeamFrom) options.threads = 1;
  return options;
}

// Steps between two checks in the loops of a run.
constexpr int kStepsPerCheck = 4096;

// Throws `interrupted` if the run must stop: another thread failed, or this
// is the calling thread and stop_requested answers true.
void CheckStop(run_state& run);

// Counts the steps of a loop and checks every kStepsPerCheck of them.
struct step_counter {
  run_state& run;
  int left = kStepsPerCheck;
  void Step(int steps = 1) {
    left -= steps;
    if (left <= 0) {
      left = kStepsPerCheck;
      CheckStop(run);
    }
  }
};

// Records that the calling thread's OpenMP runtime now keeps a team of
// `threads`, so that teams up to that size start no thread.
void NoteTeamStarted(int threads);

// Keeps the current exception as the run's failure unless it has one.
void RecordFailure(run_state& run);

// Throws the run's failure (`interrupted` if it is not recorded yet).
[[noreturn]] void RethrowFailure(run_state& run);

// Runs body() on the calling thread. With more than one thread it runs inside
// a team of run.threads, whose other threads take the tasks body spawns
// (SpawnTask); returns once every task has finished, rethrowing the run's
// failure if there was one.
template <class Body>
void RunTeam(run_state& run, Body body) {
  if (run.threads <= 1) {
    body();
    return;
  }
#pragma omp parallel num_threads(run.threads)
  {
#pragma omp master
    {
      try {
        body();
      } catch (...) {
        RecordFailure(run);
      }
    }
  }
  NoteTeamStarted(run.threads);
  if (run.failed.load()) RethrowFailure(run);
}

// Runs f() on every thread of a team of run.threads, the calling thread
// among them (on the calling thread alone for one thread); f must not throw.
template <class F>
void OnEveryThread(run_state& run, F f) {
  if (run.threads <= 1) {
    f();
    return;
  }
#pragma omp parallel num_threads(run.threads)
  f();
  NoteTeamStarted(run.threads);
}

// A task of the current team that runs f() unless the run has already failed;
// an exception of f becomes the run's failure.
template <class F>
void SpawnTask(run_state& run, F f) {
  run_state* shared_run = &run;
#pragma omp task firstprivate(f, shared_run)
  {
    if (!shared_run->failed.load(std::memory_order_relaxed)) {
      try {
        f();
      } catch (...) {
        RecordFailure(*shared_run);
      }
    }
  }
}

// Waits for the tasks this task (or the team's body) spawned.
inline void WaitForTasks() {
#pragma omp taskwait
}

// Runs f(i) for i = 0 .. count-1, spread over the team when there is one and
// count > 1; rethrows the run's failure after all have finished.
template <class F>
void ForEachTask(run_state& run, int count, F f) {
  if (run.threads <= 1 || count <= 1) {
    for (int i = 0; i < count; ++i) f(i);
    return;
  }
  for (int i = 0; i < count; ++i) SpawnTask(run, [f, i] { f(i); });
  WaitForTasks();
  if (run.failed.load()) RethrowFailure(run);
}

#endif  // DYAD_CORE_THREADS_H
