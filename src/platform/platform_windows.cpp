#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/platform.h"

namespace ombrix::platform {

namespace {

std::error_code LastError() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::filesystem::path FsPath(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::wstring Wide(const std::string& s) {
  return FsPath(s).wstring();
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, std::error_code code) {
  std::string msg = code.message();
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) msg.pop_back();
  return Error::FromCode(code, fmt::format("{} {}: {}", op, path, msg));
}

Result<std::string> UserConfigDir() {
  const char* appdata = std::getenv("AppData");
  if (!appdata || !*appdata) return Error::New("%AppData% is not defined");
  return std::string(appdata);
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return PathError("GetModuleFileName", "", LastError());
    if (n < buf.size()) {
      buf.resize(n);
      const std::u8string u8 = std::filesystem::path(buf).u8string();
      return std::string(u8.begin(), u8.end());
    }
    buf.resize(buf.size() * 2);
  }
}

Error MkdirAll(const std::string& path, unsigned) {
  std::error_code ec;
  std::filesystem::create_directories(FsPath(path), ec);
  if (ec) return PathError("mkdir", path, ec);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(FsPath(path), ec))
      return PathError("open", path, std::make_error_code(std::errc::no_such_file_or_directory));
    return PathError("open", path, std::make_error_code(std::errc::permission_denied));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned) {
  std::random_device rd;
  const std::string tmp = path + ".tmp-" + std::to_string(rd());
  HANDLE h =
      ::CreateFileW(Wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", tmp, LastError());
  DWORD written = 0;
  const bool ok = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                  written == data.size() && ::FlushFileBuffers(h);
  const auto code = LastError();
  ::CloseHandle(h);
  if (!ok) {
    ::DeleteFileW(Wide(tmp).c_str());
    return PathError("write", tmp, code);
  }
  if (!::MoveFileExW(Wide(tmp).c_str(), Wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const auto mc = LastError();
    ::DeleteFileW(Wide(tmp).c_str());
    return PathError("rename", path, mc);
  }
  return {};
}

Result<std::FILE*> OpenAppend(const std::string& path, unsigned) {
  std::FILE* f = ::_wfopen(Wide(path).c_str(), L"ab");
  if (!f) return PathError("open", path, std::error_code(errno, std::generic_category()));
  return f;
}

LocalTime ToLocalTime(std::time_t t) {
  LocalTime lt{};
  ::localtime_s(&lt.tm, &t);
  std::tm utc{};
  ::gmtime_s(&utc, &t);
  utc.tm_isdst = lt.tm.tm_isdst;
  lt.offset_seconds = static_cast<long>(std::difftime(std::mktime(&lt.tm), std::mktime(&utc)));
  return lt;
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  HANDLE h =
      ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, LastError());
  OVERLAPPED ov{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
    const auto code = LastError();
    ::CloseHandle(h);
    return PathError("lock", path, code);
  }
  return FileLock(reinterpret_cast<intptr_t>(h));
}

void FileLock::Release() {
  if (handle_ != -1) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // drops the lock
    handle_ = -1;
  }
}

}  // namespace ombrix::platform
#endif
