// Diagnostic lines at four levels. Formats are fmt format strings ("{}"), checked at compile time.
// Each line is published on the log event stream and, when its level is at or above the current
// level (info unless changed), written as one key=value text line.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ombrix::log {

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, SILENT = 4 };

LogLevel Level();
void SetLevel(LogLevel level);

// Publishes and writes one already formatted message.
void Print(LogLevel level, std::string_view message);

inline bool Enabled(LogLevel level) { return static_cast<int>(level) >= static_cast<int>(Level()); }

template <class... Args>
void Debugln(fmt::format_string<Args...> f, Args&&... args) {
  Print(LogLevel::DEBUG, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Infoln(fmt::format_string<Args...> f, Args&&... args) {
  Print(LogLevel::INFO, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warnln(fmt::format_string<Args...> f, Args&&... args) {
  Print(LogLevel::WARNING, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Errorln(fmt::format_string<Args...> f, Args&&... args) {
  Print(LogLevel::ERROR, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace ombrix::log
