// Whether the watched process has gone.
#pragma once

#include <windows.h>

namespace ombrix::wardel {

// True when the process cannot be opened, its exit code cannot be read, or it has ended.
bool ProcessGone(DWORD pid);

}  // namespace ombrix::wardel
