/*
 * Writes one line to stdout and flushes it at once.
 */
#include "winsupport/console.h"

#include <cstdio>

namespace ombrix::winsupport {

void PrintLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace ombrix::winsupport
