/*
 * Converts log levels to and from names, using the enum's integer value as an index into one name
 * table.
 */
#include <cctype>

#include "log/log.h"

namespace ombrix::log {

namespace {
constexpr std::string_view kNames[] = {"debug", "info", "warning", "error", "silent"};
}

std::string_view String(LogLevel level) {
  const int v = static_cast<int>(level);
  // Values outside 0 to 4 give "unknown".
  if (v < 0 || v >= static_cast<int>(std::size(kNames))) return "unknown";
  return kNames[v];
}

std::string MarshalText(LogLevel level) {
  return std::string(String(level));
}

Result<LogLevel> UnmarshalText(std::string_view text) {
  std::string lower(text);
  // Lower-cases ASCII so "WARNING" matches. The index found is cast back, which relies on the
  // table order matching the enum values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (lower == kNames[i]) return static_cast<LogLevel>(i);
  }
  return Error::New("invalid log-level");
}

}  // namespace ombrix::log
