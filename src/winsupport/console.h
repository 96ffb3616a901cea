// Console output of the Windows tools: one message per line, pushed out at once.
#pragma once

#include <string_view>

namespace ombrix::winsupport {

// The Windows C runtime buffers a redirected stdout in full, so a log file or a pipe would see nothing
// until the program ends (for wardel that may be days later, for dnsrestore it hides the wait for the
// DNS Client service); every line is flushed on its own.
void PrintLine(std::string_view line);

}  // namespace ombrix::winsupport
