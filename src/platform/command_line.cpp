#include "platform/process.h"

namespace ombrix::platform {

// The rules of the C runtime's parser: white space separates arguments unless quoted; backslashes
// are literal except in front of a double quote, where 2n of them give n and a quote ends or opens
// a quoted part, and 2n+1 give n and a literal quote.
std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote every backslash is doubled, so that none of them escapes it.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace ombrix::platform
