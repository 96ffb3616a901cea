/*
 * Process helpers: the portable SameProgram and QuoteWindowsArg, plus CurrentPid,
 * ProcessImagePath, KillProcess and RunPowerShell, each built for Windows or for POSIX at compile
 * time. ProcessImagePath gives a program path that SameProgram compares by file name with this
 * program's path. A process that is gone yields std::errc::no_such_process on both systems, so
 * callers test one code. On Windows, RunPowerShell builds its command line with QuoteWindowsArg.
 */
#include "platform/process.h"

#include <cctype>
#include <cerrno>
#include <csignal>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>
#else
#include <unistd.h>
#include <climits>

#include <vector>
#endif

#include "common/strings.h"
#include "platform/platform.h"

namespace ombrix::platform {

namespace {

std::string_view BaseName(std::string_view path) {
  // Both separators count, so "C:\a\x.exe" and "/usr/bin/x" give "x.exe" and "x"; a path with
  // neither is its own base name.
  const size_t i = path.find_last_of("/\\");
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

}  // namespace

bool SameProgram(std::string_view image, std::string_view self) {
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux shows a replaced program's link with this suffix, which would otherwise spoil the name
  // match.
  if (image.ends_with(kDeleted)) image.remove_suffix(kDeleted.size());
  const std::string_view a = BaseName(image), b = BaseName(self);
  // An empty name (an empty path or one ending in a separator) never matches, even an empty
  // `self`.
  if (a.empty()) return false;
#if defined(_WIN32)
  return EqualFoldASCII(a, b);
#else
  return a == b;
#endif
}

std::string QuoteWindowsArg(std::string_view arg) {
  // A non-empty argument with no blank or quote goes as it is; an empty one becomes "" so that it
  // still counts as an argument.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote: double them there.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, '\\');  // the closing quote follows
  out.push_back('"');
  return out;
}

#if defined(_WIN32)

namespace {
std::error_code LastError() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}
}  // namespace

int CurrentPid() {
  return static_cast<int>(::GetCurrentProcessId());
}

Result<std::string> ProcessImagePath(int pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) {
    const DWORD e = ::GetLastError();
    // OpenProcess reports an id that names no process as an invalid parameter.
    if (e == ERROR_INVALID_PARAMETER)
      return Error::FromCode(std::make_error_code(std::errc::no_such_process), "no such process");
    return Error::FromCode(LastError(), "open process " + std::to_string(pid));
  }
  // 32768 wide characters, enough for the longest path Windows allows.
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  const bool ok = ::QueryFullProcessImageNameW(h, 0, buf.data(), &n);
  DWORD exit_code = 0;
  // A process that has ended can still be opened while any handle to it remains open, so its exit
  // code tells whether it still runs.
  const bool running = ::GetExitCodeProcess(h, &exit_code) && exit_code == STILL_ACTIVE;
  // Read before CloseHandle, which could replace the last error.
  const auto code = LastError();
  ::CloseHandle(h);
  if (!ok) return Error::FromCode(code, "query process image");
  if (!running) return Error::FromCode(std::make_error_code(std::errc::no_such_process), "no such process");
  buf.resize(n);
  const std::u8string u8 = std::filesystem::path(buf).u8string();
  return std::string(u8.begin(), u8.end());
}

Error KillProcess(int pid) {
  // Opened only to tell a missing or inaccessible process apart from one that exists.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return Error::FromCode(LastError(), "find process " + std::to_string(pid));
  ::CloseHandle(h);
  return Error::FromCode(std::error_code(ERROR_NOT_SUPPORTED, std::system_category()),
                         "not supported by windows");
}

Error RunPowerShell(const std::string& script) {
  std::string cmd = "powershell -NoProfile -Command " + QuoteWindowsArg(script);
  const std::u8string u8(cmd.begin(), cmd.end());
  // std::filesystem::path converts the UTF-8 command line into the wide text that CreateProcessW
  // takes.
  std::wstring wcmd = std::filesystem::path(u8).wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer; inheriting
  // handles lets the child use this program's standard output and error.
  if (!::CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return Error::FromCode(LastError(), "exec: \"powershell\"");
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  // Starts at 1 so that a failed GetExitCodeProcess counts as a failure.
  DWORD status = 1;
  ::GetExitCodeProcess(pi.hProcess, &status);
  ::CloseHandle(pi.hProcess);
  if (status != 0) return Error::Format("exit status {}", status);
  return {};
}

#else

int CurrentPid() {
  return static_cast<int>(::getpid());
}

Result<std::string> ProcessImagePath(int pid) {
  // No /proc entry names an id of 0 or below, so these are refused before building a path.
  if (pid <= 0) return Error::FromCode(std::make_error_code(std::errc::no_such_process), "no such process");
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(PATH_MAX);
  // readlink writes no closing null; n is the length of the link text.
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) {
    const int e = errno;
    // A process that has ended (or is a zombie) has no program file any more.
    if (e == ENOENT || e == ESRCH)
      return Error::FromCode(std::make_error_code(std::errc::no_such_process), "no such process");
    return PathError("readlink", link, {e, std::generic_category()});
  }
  return std::string(buf.data(), static_cast<size_t>(n));
}

Error KillProcess(int pid) {
  // 0 and negative ids would signal whole process groups, or every process the user may signal.
  if (pid <= 0) return Error::Format("kill {}: not a process id", pid);
  // SIGTERM asks the process to end; it may catch the signal and clean up first.
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    return PathError("kill", std::to_string(pid), {errno, std::generic_category()});
  }
  return {};
}

Error RunPowerShell(const std::string&) {
  return Error::New("the firewall command needs Windows Firewall, which this system does not have");
}

#endif

}  // namespace ombrix::platform
