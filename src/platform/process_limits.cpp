/*
 * Reports how many CPUs this process may use, from its Linux affinity mask or else the hardware
 * thread count. Outside Windows, it also raises the soft limit on open files to the hard limit.
 */
#include "platform/process_limits.h"

#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#endif

namespace ombrix::platform {

int UsableCpuCount() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  // hardware_concurrency gives 0 when it cannot tell, hence the floor of 1.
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

}  // namespace ombrix::platform
