// How many threads a decomposition uses, and how its threads stop.
#include "threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <stdexcept>
#include <string>

namespace {

// Set in the child of a fork. The OpenMP runtime keeps the parent's thread
// pool after a fork without its threads, and a team started in the child
// would wait for them forever; the child therefore runs on its own thread.
std::atomic<bool> forked_child{false};

void MarkForkedChild() { forked_child.store(true); }

const bool fork_handler_installed = pthread_atfork(nullptr, nullptr, MarkForkedChild) == 0;

// The CPUs this process may run on: its affinity mask, not the machine's count.
int AvailableCpus() {
  const int max_cpus = 4096;
  cpu_set_t* set = CPU_ALLOC(max_cpus);
  if (set == nullptr) return 1;
  const std::size_t bytes = CPU_ALLOC_SIZE(max_cpus);
  int count = 0;
  if (sched_getaffinity(0, bytes, set) == 0) count = CPU_COUNT_S(bytes, set);
  CPU_FREE(set);
  if (count < 1) count = static_cast<int>(std::thread::hardware_concurrency());
  return count < 1 ? 1 : count;
}

// DYAD_NUM_THREADS as a number of threads, or 0 when it is not set: a whole
// number from 1 to 1024, with any number of leading zeros.
int ThreadsFromEnvironment() {
  const char* text = std::getenv("DYAD_NUM_THREADS");
  if (text == nullptr) return 0;
  const std::string value(text);
  const std::size_t first_nonzero = value.find_first_not_of('0');
  const std::string significant = first_nonzero == std::string::npos ? "" : value.substr(first_nonzero);
  bool digits = !significant.empty() && significant.size() <= 4;
  for (char c : significant) digits = digits && c >= '0' && c <= '9';
  const int threads = digits ? std::atoi(significant.c_str()) : 0;
  if (threads < 1 || threads > 1024) {
    throw std::invalid_argument("DYAD_NUM_THREADS must be a whole number from 1 to 1024, got '" +
                                value + "'");
  }
  return threads;
}

// Threads this thread has had in a team: the OpenMP runtime keeps them, and
// a team no larger than that starts none.
thread_local int threads_started = 1;

// The stack size in an OpenMP stack-size variable, read as GCC's runtime
// reads it (a whole number of kilobytes, or of bytes, kilobytes, megabytes or
// gigabytes with a suffix B, K, M or G; blanks around), or 0 when the
// variable is unset or the runtime would refuse it.
unsigned long long StackSizeFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text) return 0;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  int shift = 10;
  if (*end != '\0') {
    switch (std::tolower(static_cast<unsigned char>(*end))) {
      case 'b': shift = 0; break;
      case 'k': shift = 10; break;
      case 'm': shift = 20; break;
      case 'g': shift = 30; break;
      default: return 0;
    }
    ++end;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0') return 0;
  }
  if (((value << shift) >> shift) != value) return 0;
  const unsigned long long bytes = value << shift;
  return bytes >= static_cast<unsigned long long>(PTHREAD_STACK_MIN) ? bytes : 0;
}

// The address space of one thread's stack as the OpenMP runtime starts it:
// the size OMP_STACKSIZE or GOMP_STACKSIZE asks for, else the C library's
// default thread stack (the soft RLIMIT_STACK when the process started,
// which can be huge), plus its guard. Read once, when the core loads: the
// runtime, loaded just before it, read the variables then.
unsigned long long ThreadStackBytes() {
  unsigned long long stack = StackSizeFromEnvironment("OMP_STACKSIZE");
  if (stack == 0) stack = StackSizeFromEnvironment("GOMP_STACKSIZE");
  std::size_t guard = 0;
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) == 0) {
    std::size_t size = 0;
    if (stack == 0 && pthread_attr_getstacksize(&defaults, &size) == 0) stack = size;
    if (pthread_attr_getguardsize(&defaults, &guard) != 0) guard = 0;
    pthread_attr_destroy(&defaults);
  }
  if (stack == 0) stack = 8ull << 20;
  return stack + guard;
}

const unsigned long long thread_stack_bytes = ThreadStackBytes();

// Address space a new thread takes beside its stack before it runs anything
// of ours: the C library reserves up to 128 MB while it maps the thread's
// malloc arena, and the OpenMP runtime adds its thread-local data. The
// runtime ends the process if any of it cannot be had, so a team must not
// outgrow the room that limits leave.
constexpr unsigned long long kBytesBesideStack = 256ull << 20;

// Bytes the process may still map under RLIMIT_AS and RLIMIT_DATA (a large
// number when neither is set).
unsigned long long MappableBytes() {
  unsigned long long room = ~0ull;
  const std::pair<int, const char*> limits[] = {{RLIMIT_AS, "VmSize:"}, {RLIMIT_DATA, "VmData:"}};
  for (const auto& [resource, field] : limits) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    unsigned long long used_kib = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
      char line[256];
      const std::size_t length = std::strlen(field);
      while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, length) == 0) used_kib = std::strtoull(line + length, nullptr, 10);
      }
      std::fclose(status);
    }
    const unsigned long long used = used_kib << 10;
    const unsigned long long cap = limit.rlim_cur;
    room = std::min(room, cap > used ? cap - used : 0ull);
  }
  return room;
}

// As many of `wanted` threads as the process can start without running out
// of address space; the calling thread counts as one.
int ThreadsThatFit(int wanted) {
  if (wanted <= threads_started) return wanted;
  const unsigned long long room = MappableBytes();
  const unsigned long long fit = room / (thread_stack_bytes + kBytesBesideStack);
  const unsigned long long most = static_cast<unsigned long long>(threads_started) + fit;
  return most < static_cast<unsigned long long>(wanted) ? static_cast<int>(most) : wanted;
}

}  // namespace

void NoteTeamStarted(int threads) {
  if (threads > threads_started) threads_started = threads;
}

const char* interrupted::what() const noexcept { return "the decomposition was interrupted"; }

int DefaultThreads() {
  const int from_environment = ThreadsFromEnvironment();
  if (forked_child.load() && fork_handler_installed) return 1;
  return from_environment > 0 ? from_environment : AvailableCpus();
}

run_options DefaultRunOptions() { return run_options{DefaultThreads(), nullptr, nullptr}; }

run_state::run_state(const run_options& options)
    : threads(forked_child.load() || options.threads < 1 ? 1 : ThreadsThatFit(options.threads)),
      stop_requested(options.stop_requested),
      stop_data(options.stop_data),
      caller(std::this_thread::get_id()) {}

void RecordFailure(run_state& run) {
  {
    const std::lock_guard<std::mutex> lock(run.mutex);
    if (!run.failure) run.failure = std::current_exception();
  }
  run.failed.store(true);
}

void RethrowFailure(run_state& run) {
  std::exception_ptr failure;
  {
    const std::lock_guard<std::mutex> lock(run.mutex);
    failure = run.failure;
  }
  if (failure) std::rethrow_exception(failure);
  throw interrupted();
}

void CheckStop(run_state& run) {
  if (run.failed.load(std::memory_order_relaxed)) throw interrupted();
  if (run.stop_requested != nullptr && std::this_thread::get_id() == run.caller &&
      run.stop_requested(run.stop_data)) {
    run.failed.store(true);
    throw interrupted();
  }
}
