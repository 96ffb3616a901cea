/*
 * Writes, reads and deletes a file holding one process id in decimal. Writing makes the parent
 * folder with mode 0700 and replaces the file in one step. Reading trims white space and accepts
 * only a whole positive number.
 */
#include "control/pid_file.h"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "common/strings.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace ombrix::control {

std::string DefaultPidFile() {
  auto dir = platform::UserConfigDir();
  // Without a configuration folder the name is relative to the working directory.
  if (!dir) return "ombrix-dns.pid";
  return (std::filesystem::path(*dir) / "ombrix-dns" / "ombrix-dns.pid").string();
}

Error WritePidFile(const std::string& path) {
  if (const std::string dir = std::filesystem::path(path).parent_path().string(); !dir.empty()) {
    // The folder is the one that holds the policy file, with its passwords: its owner's alone,
    // whichever file makes it first.
    if (Error err = platform::MkdirAll(dir, 0700)) return err;
  }
  return platform::WriteFileAtomic(path, std::to_string(platform::CurrentPid()), 0644);
}

Result<int> ReadPidFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return data.error();
  std::string_view text = *data;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = text.find_first_not_of(kSpace);
  // For example " 123\n" becomes "123"; a file of white space alone becomes empty and is refused
  // below.
  text = b == std::string_view::npos ? std::string_view()
                                     : text.substr(b, text.find_last_not_of(kSpace) - b + 1);
  int pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Refuses "12x" (not all read), "0" and "-5" (not positive), and numbers too large for int (ec
  // set).
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pid <= 0) {
    return Error::Format("parse PID file {}: {} is not a process id", path, Quote(text));
  }
  return pid;
}

void RemovePidFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a missing file or failure in ec instead of throwing, and ec is
  // not read.
  std::filesystem::remove(path, ec);
}

}  // namespace ombrix::control
