#include "platform/process.h"

namespace ombrix::platform {

// The rules of the C runtime's parser: white space separates arguments unless quoted; backslashes
// are literal except in front of a double quote, where 2n of them give n and a quote ends or opens
// a quoted part, and 2n+1 give n and a literal quote.
std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line.push_back(' ');
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line.push_back('"');
    size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line.push_back(c);
    }
    // Before the closing quote every backslash is doubled, so that none of them escapes it.
    line.append(backslashes * 2, '\\');
    line.push_back('"');
  }
  return line;
}

}  // namespace ombrix::platform
