// Process-wide resources the server sizes itself by: usable CPUs and the open-file limit.
#pragma once

namespace ombrix::platform {

// CPUs this process may run on (its affinity mask where the system has one); at least 1.
int UsableCpuCount();

// Raises the soft limit of open files to the hard limit, so that many client connections do not
// exhaust descriptors early. Failure leaves the limit as it was.
void RaiseOpenFileLimit();

}  // namespace ombrix::platform
