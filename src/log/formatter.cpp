/*
 * Turns one log record into a text line in one of two layouts. The coloured layout gives a level
 * tag, a bracketed timestamp and the message padded to 44 code points. The key=value layout gives
 * time, level and msg, with the message quoted unless every byte is in a safe set. AppendTimestamp
 * caches the per-second local-time prefix and zone per thread and adds the nanoseconds itself.
 * FormatFromEnvironment picks colour from CLICOLOR_FORCE.
 */
#include <cstdlib>
#include <cstring>

#include "common/strings.h"
#include "log/output.h"
#include "platform/platform.h"

namespace ombrix::log {

namespace {

// Returns true for an empty string; AppendLine skips msg when the message is empty.
bool IsBare(std::string_view s) {
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void AppendValue(std::string& out, std::string_view v) {
  if (IsBare(v)) {
    out.append(v);
  } else {
    // A space, a quote or any non-ASCII byte sends the value to AppendQuoted.
    AppendQuoted(out, v);
  }
}

// The parts of a timestamp that change once a second are formatted once per second and thread.
struct SecondCache {
  // Starts at -1 so that the first call fills the cache.
  std::time_t second = -1;
  bool short_layout = false;
  char head[32];  // "2006-01-02T15:04:05." or "15:04:05"
  size_t head_len = 0;
  char zone[8];  // "Z" or "+07:00"
  size_t zone_len = 0;
};

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point when, bool short_layout) {
  // Because the cache is thread_local, concurrent callers need no lock. It is refilled when either
  // the second or the layout changes.
  thread_local SecondCache cache;
  const auto since = when.time_since_epoch();
  // Flooring rather than truncating keeps the fraction non-negative before the epoch: -0.3 s
  // becomes second -1 plus 700000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  if (cache.second != t || cache.short_layout != short_layout) {
    const platform::LocalTime lt = platform::ToLocalTime(t);
    const std::tm& tm = lt.tm;
    if (short_layout) {
      cache.head_len = static_cast<size_t>(
          std::snprintf(cache.head, sizeof cache.head, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec));
      cache.zone_len = 0;
    } else {
      cache.head_len = static_cast<size_t>(
          std::snprintf(cache.head, sizeof cache.head, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
      // E.g. 19800 s gives 19800/3600=5 and (19800/60)%60=30, so "+05:30". A negative offset is
      // negated after its sign is taken.
      long off = lt.offset_seconds;
      if (off == 0) {
        // Copies the terminator too, which is why 2 bytes are copied for a 1-byte zone.
        std::memcpy(cache.zone, "Z", 2);
        cache.zone_len = 1;
      } else {
        const char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        cache.zone_len = static_cast<size_t>(
            std::snprintf(cache.zone, sizeof cache.zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60));
      }
    }
    cache.second = t;
    cache.short_layout = short_layout;
  }
  out.append(cache.head, cache.head_len);
  // The short layout has no fraction and no zone.
  if (!short_layout) {
    char frac[10];
    long long n = nanos;
    // Fills nine digits from right to left with zero padding, so 5000 ns becomes "000005000".
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    out.append(frac, 9);
    out.append(cache.zone, cache.zone_len);
  }
}

// Gives the names for the key=value layout; the coloured layout uses four-letter tags instead.
std::string_view LineLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kError:
      return "error";
    default:
      return "unknown";
  }
}

}  // namespace

Format FormatFromEnvironment() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  // Any value other than exactly "0" turns colour on.
  return Format{.color = force != nullptr && std::strcmp(force, "0") != 0, .short_timestamp = false};
}

void AppendLine(std::string& out, LogLevel level, std::string_view message,
                std::chrono::system_clock::time_point when, Format format) {
  if (format.color) {
    std::string_view color, tag;
    switch (level) {
      case LogLevel::kDebug:
        color = "\x1b[37m", tag = "DEBU";
        break;
      case LogLevel::kInfo:
        color = "\x1b[34m", tag = "INFO";
        break;
      case LogLevel::kWarning:
        color = "\x1b[33m", tag = "WARN";
        break;
      case LogLevel::kError:
        color = "\x1b[31m", tag = "ERRO";
        break;
      default:
        color = "\x1b[37m", tag = "UNKN";
        break;
    }
    out += color;
    out += tag;
    // Resets the colour right after the tag, so the timestamp and message print in the default
    // colour.
    out += "\x1b[0m[";
    AppendTimestamp(out, when, format.short_timestamp);
    out += "] ";
    out += message;
    // Pads by code points counted with RuneCount, not by bytes; a message of 44 or more code
    // points gets no padding.
    if (const size_t runes = RuneCount(message); runes < 44) out.append(44 - runes, ' ');
    out += '\n';
    return;
  }
  out += "time=\"";
  AppendTimestamp(out, when, format.short_timestamp);
  out += "\" level=";
  out += LineLevelName(level);
  // An empty message leaves out msg= entirely.
  if (!message.empty()) {
    out += " msg=";
    AppendValue(out, message);
  }
  out += '\n';
}

}  // namespace ombrix::log
