// Diagnostic lines at four levels. Formats are fmt format strings ("{}"), checked at compile time.
// Each line is published on the log event stream and, when its level is at or above the current
// level (info unless changed), written as one key=value text line.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/observable.h"
#include "common/result.h"

namespace ombrix::log {

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, SILENT = 4 };

// "debug", "info", "warning", "error", "silent", or "unknown" for any other value.
std::string_view String(LogLevel level);
std::string MarshalText(LogLevel level);
// Case-insensitive; an unknown name fails with "invalid log-level".
Result<LogLevel> UnmarshalText(std::string_view text);

LogLevel Level();
void SetLevel(LogLevel level);

// One published line: its level and the formatted message without a line end.
struct Event {
  ::ombrix::log::LogLevel LogLevel;
  std::string Payload;
};

// The process-wide event stream every level function publishes on.
common::Observable<Event>& Events();

// Publishes and writes one already formatted message.
void Print(LogLevel level, std::string_view message);

inline bool Enabled(LogLevel level) {
  return static_cast<int>(level) >= static_cast<int>(Level());
}

// Whether a line at this level goes anywhere; when not, the message is not even formatted.
inline bool Wanted(LogLevel level) {
  return Enabled(level) || Events().HasSubscribers();
}

template <class... Args>
void Debugln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Wanted(LogLevel::DEBUG)) return;
  Print(LogLevel::DEBUG, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Infoln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Wanted(LogLevel::INFO)) return;
  Print(LogLevel::INFO, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warnln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Wanted(LogLevel::WARNING)) return;
  Print(LogLevel::WARNING, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Errorln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Wanted(LogLevel::ERROR)) return;
  Print(LogLevel::ERROR, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace ombrix::log
