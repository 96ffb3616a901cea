// Diagnostic lines at four levels. Formats are fmt format strings ("{}"), checked at compile time.
// Each line is published on the log event stream and, when its level is at or above the current
// level (info unless changed), written as one key=value text line.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/observable.h"
#include "common/result.h"

namespace ombrix::log {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kSilent = 4 };

// "debug", "info", "warning", "error", "silent", or "unknown" for any other value.
std::string_view String(LogLevel level);
std::string MarshalText(LogLevel level);
// Case-insensitive; an unknown name fails with "invalid log-level".
Result<LogLevel> UnmarshalText(std::string_view text);

LogLevel Level();
void SetLevel(LogLevel level);

// One published line: its level and the formatted message without a line end.
struct Event {
  ::ombrix::log::LogLevel log_level;
  std::string payload;
};

// The process-wide event stream every level function publishes on.
common::Observable<Event>& Events();

// Publishes one already formatted message and hands its line to the writer thread.
void Print(LogLevel level, std::string_view message);

// Returns once every line logged before the call has been written and flushed. Call it before
// printing to the same stream directly when the order matters; it also runs at exit.
void Flush();

inline bool Enabled(LogLevel level) {
  return static_cast<int>(level) >= static_cast<int>(Level());
}

// Whether a line at this level goes anywhere; when not, the message is not even formatted.
inline bool Wanted(LogLevel level) {
  return Enabled(level) || Events().HasSubscribers();
}

namespace detail {
// Formats into a buffer on the stack (a typical line needs no heap memory) and prints it.
template <class... Args>
void FormatAndPrint(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
  Print(level, std::string_view(buf.data(), buf.size()));
}
}  // namespace detail

template <class... Args>
void Debugln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Wanted(LogLevel::kDebug)) return;
  detail::FormatAndPrint(LogLevel::kDebug, f, std::forward<Args>(args)...);
}
template <class... Args>
void Infoln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Wanted(LogLevel::kInfo)) return;
  detail::FormatAndPrint(LogLevel::kInfo, f, std::forward<Args>(args)...);
}
template <class... Args>
void Warnln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Wanted(LogLevel::kWarning)) return;
  detail::FormatAndPrint(LogLevel::kWarning, f, std::forward<Args>(args)...);
}
template <class... Args>
void Errorln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Wanted(LogLevel::kError)) return;
  detail::FormatAndPrint(LogLevel::kError, f, std::forward<Args>(args)...);
}

}  // namespace ombrix::log
