// Where and how log lines are written: the key=value line formatter and the process-wide output.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "log/log.h"

namespace ombrix::log {

struct Format {
  bool color = false;            // ANSI-coloured level tag, timestamp in brackets, padded message
  bool short_timestamp = false;  // "15:04:05" instead of the full local date and time
  friend bool operator==(const Format&, const Format&) = default;
};

// Colour when CLICOLOR_FORCE is set to anything but "0"; full timestamps.
Format FormatFromEnvironment();

// Appends one line, line end included:
//   time="2026-01-02T15:04:05.000000000+01:00" level=info msg="the message"
void AppendLine(std::string& out, LogLevel level, std::string_view message,
                std::chrono::system_clock::time_point when, Format format);

// The formatter in use (initially FormatFromEnvironment()).
Format CurrentFormat();
void SetFormat(Format format);

// Lines go to `console` and, when given, then to `file`; each line is written whole, by a writer
// thread that batches lines and flushes both streams after each batch. Lines logged before the
// call are written to the previous streams first. The streams stay owned by the caller and must
// outlive their use here.
void SetOutput(std::FILE* console, std::FILE* file = nullptr);

}  // namespace ombrix::log
