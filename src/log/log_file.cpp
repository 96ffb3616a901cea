#include "log/log_file.h"

#include <cstdio>

#include "log/output.h"
#include "platform/platform.h"

namespace ombrix::log {

std::string ResolveLogFilePath(const std::string& path) {
  if (platform::IsAbsolutePath(path)) return path;
  auto exe = platform::ExecutablePath();
  if (!exe) return path;  // stays relative to the working folder
  return platform::JoinPath(platform::ParentDir(*exe), path);
}

Error SetupLogFile(const std::string& path) {
  const std::string full = ResolveLogFilePath(path);
  if (const std::string dir = platform::ParentDir(full); !dir.empty()) {
    if (Error err = platform::MkdirAll(dir, 0755)) return err;
  }
  auto file = platform::OpenAppend(full, 0644);
  if (!file) return file.error();
  // The file stays open until the process ends; a second set-up replaces the first.
  static std::FILE* current = nullptr;
  log::SetOutput(stdout, *file);
  log::SetFormat({.color = false, .short_timestamp = true});
  if (current) std::fclose(current);
  current = *file;
  return {};
}

}  // namespace ombrix::log
