// Console output of the restore tool: one message per line, pushed out at once.
#pragma once

#include <string_view>

namespace ombrix::dnsrestore {

// A redirected stdout is fully buffered by the Windows C runtime; flushing each line lets a log or a
// pipe follow the run, including the wait for the DNS Client service.
void printLine(std::string_view line);

}  // namespace ombrix::dnsrestore
