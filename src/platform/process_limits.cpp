#include "platform/process_limits.h"

#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#endif

namespace ombrix::platform {

int UsableCPUCount() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void RaiseOpenFileLimit() {
#if !defined(_WIN32)
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
#endif
}

namespace {

std::mutex& ConsoleStopMutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by ConsoleStopMutex(): a request that is being handled holds it, so a ConsoleStop that
// goes away waits for it.
std::function<void()>& ConsoleStopFn() {
  static std::function<void()> fn;
  return fn;
}

#if defined(_WIN32)
BOOL WINAPI ConsoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard lk(ConsoleStopMutex());
    // Nobody listens (the server has stopped): the system's default, which ends the process.
    if (!ConsoleStopFn()) return FALSE;
    ConsoleStopFn()();
  }
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Returning would end the process in the middle of its shutdown; main() ends it when that is done.
  ::Sleep(INFINITE);
  return TRUE;
}
#endif

}  // namespace

ConsoleStop::ConsoleStop(std::function<void()> fn) {
  std::lock_guard lk(ConsoleStopMutex());
  ConsoleStopFn() = std::move(fn);
#if defined(_WIN32)
  static const bool kRegistered = ::SetConsoleCtrlHandler(ConsoleHandler, TRUE) != FALSE;
  (void)kRegistered;
#endif
}

ConsoleStop::~ConsoleStop() {
  std::lock_guard lk(ConsoleStopMutex());
  ConsoleStopFn() = nullptr;
}

}  // namespace ombrix::platform
