// Process-wide resources the server sizes itself by: usable CPUs, open-file limit, and the
// console's stop notifications beyond the two signals.
#pragma once

#include <functional>

namespace ombrix::platform {

// CPUs this process may run on (its affinity mask where the system has one); at least 1.
int UsableCPUCount();

// Raises the soft limit of open files to the hard limit, so that many client connections do not
// exhaust descriptors early. Failure leaves the limit as it was.
void RaiseOpenFileLimit();

// While a ConsoleStop lives, the console's stop requests call its function, on a thread of their own.
// Windows: Ctrl+C, Ctrl+Break, console close, log-off and system shutdown. Windows ends the process as
// soon as the handler of the last three returns, so that handler returns only when the process ends
// by itself, after its orderly shutdown (or when the system's time limit ends it). Elsewhere nothing
// happens here: SIGINT and SIGTERM cover these cases.
class ConsoleStop {
 public:
  explicit ConsoleStop(std::function<void()> fn);
  ~ConsoleStop();
  ConsoleStop(const ConsoleStop&) = delete;
  ConsoleStop& operator=(const ConsoleStop&) = delete;
};

}  // namespace ombrix::platform
