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

// Windows: console close, log-off and system shutdown call `fn` (Ctrl+C and Ctrl+Break arrive as
// signals). Elsewhere nothing: SIGINT and SIGTERM cover these cases.
void OnConsoleStop(std::function<void()> fn);

}  // namespace ombrix::platform
