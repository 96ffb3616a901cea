// Console output of the daemon: one message per line, pushed out at once.
#pragma once

#include <string_view>

namespace ombrix::wardel {

// The C runtime of Windows buffers a redirected stdout in full, so a log file or a pipe would see
// nothing until the daemon ends, which may be days later; every line is flushed on its own.
void printLine(std::string_view line);

}  // namespace ombrix::wardel
