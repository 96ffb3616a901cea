/*
 * Implements the platform functions with the Windows wide-character calls: UTF-8 paths pass
 * through Wide before each call, and system texts come back through Utf8. Failures become Error
 * values through PathError, and FileError maps a missing file or folder to the portable code, so
 * callers test for it the same way everywhere. WriteFileAtomic writes a new, uniquely named file
 * beside the target, flushes it and moves it over the target. FileLock keeps its open file as an
 * intptr_t handle: Open creates or opens the file, TryLock makes one non-waiting attempt at an
 * exclusive lock on it, and Release closes the handle, which drops the lock.
 */
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <vector>

#include <asio/error.hpp>

#include "platform/platform.h"
#include "platform/windows_support.h"

namespace ombrix::platform {

namespace {

// A missing file or folder reads as the portable code, so that callers can test for it alike
// everywhere; every other failure keeps the system's own code and message.
std::error_code FileError(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    return std::make_error_code(std::errc::no_such_file_or_directory);
  return {static_cast<int>(code), WindowsCategory()};
}

// False both when nothing is there and when the attributes can't be read, so MkdirAll reads the
// attributes again to tell an existing file apart.
bool IsDirectory(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::string ErrorText(const std::error_code& code) {
  // System calls report Windows codes in std::system_category(), asio's sockets in a category of its
  // own, whose texts are in the ANSI code page, capitalised, and "asio.system error" where Windows
  // has none: both get the system's text in UTF-8, as every other error.
  if (code.category() == std::system_category() || code.category() == asio::system_category())
    return WindowsCategory().message(code.value());
  // Other categories, such as the portable codes from FileError, keep the library's text with only
  // its first letter lowered.
  std::string msg = code.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

Error PathError(std::string_view op, std::string_view path, std::error_code code) {
  return Error::FromCode(code, fmt::format("{} {}: {}", op, path, ErrorText(code)));
}

Result<std::string> UserConfigDir() {
  // The variable's wide value: the narrow environment would be in the system's code page.
  const DWORD n = ::GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  // With no buffer the call returns the length needed including the closing null, so 0 means unset
  // and 1 means an empty value.
  if (n <= 1) return Error::New("%AppData% is not defined");
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(L"APPDATA", value.data(), n);
  // The second call returns the length without the null; a result of n or more means the value
  // grew between the two calls.
  if (got == 0 || got >= n) return Error::New("%AppData% is not defined");
  value.resize(got);
  return Utf8(value);
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error::Wrap("GetModuleFileName", Error::FromCode(LastError()));
    // A name that fills the whole buffer may be cut short, so the buffer is doubled and the call
    // repeated: 260, 520, 1040 characters and so on.
    if (n < buf.size()) {
      buf.resize(n);
      return Utf8(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

void SecureRandom(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // Each call takes at most 2^30 bytes, which fits the ULONG the call expects.
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    // On failure the bytes still missing come from the fallback below.
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) break;
    p += chunk;
    size -= chunk;
  }
  if (size > 0) {
    std::random_device rd;  // the C++ library's secure source (rand_s) if the system's fails
    for (; size > 0; --size) *p++ = static_cast<unsigned char>(rd());
  }
}

Error MkdirAll(const std::string& path, unsigned) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.pop_back();
  const std::wstring wide = Wide(trimmed);
  if (IsDirectory(wide)) return {};
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES)
    return PathError("mkdir", path, std::make_error_code(std::errc::not_a_directory));
  // Parents are made first; a bare name has the parent "", and a drive such as "C:" is its own
  // parent, which ends the recursion.
  if (const std::string parent = ParentDir(trimmed); !parent.empty() && parent != trimmed) {
    if (Error err = MkdirAll(parent, 0)) return err;
  }
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    // Another process may have made it meanwhile.
    if (IsDirectory(wide)) return {};
    return PathError("mkdir", path, FileError(code));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  // Others may read it, replace it or write it meanwhile (the policy file is replaced by a rename).
  Handle h(::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return PathError("open", path, FileError(::GetLastError()));
  std::string data;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.Get(), buf, sizeof buf, &n, nullptr))
      return PathError("read", path, FileError(::GetLastError()));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned) {
  std::string tmp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  // CREATE_NEW fails on a name already taken, so a clash draws another suffix (at most 16 tries),
  // while any other failure ends at once; suffix 0x1a2b on "a.txt" gives "a.txt.tmp-00001a2b".
  for (int attempt = 0; attempt < 16 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    unsigned suffix = 0;
    SecureRandom(&suffix, sizeof suffix);
    tmp = fmt::format("{}.tmp-{:08x}", path, suffix);
    raw = ::CreateFileW(Wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (raw == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
      return PathError("open", tmp, FileError(::GetLastError()));
  }
  if (raw == INVALID_HANDLE_VALUE)
    return PathError("open", tmp, std::make_error_code(std::errc::file_exists));
  bool ok = true;
  std::error_code code;
  {
    // The inner scope closes the file before the move; it was opened with no sharing, so it could
    // not be moved while still open.
    Handle h(raw);
    for (size_t off = 0; ok && off < data.size();) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
      ok = ::WriteFile(h.Get(), data.data() + off, chunk, &written, nullptr) != FALSE;
      // A short write advances by what was written and the loop sends the rest.
      off += written;
    }
    // The data reaches the disk before the name points to the new file, so a crash leaves the old
    // content or the whole new one.
    ok = ok && ::FlushFileBuffers(h.Get());
    // The code is read here, before DeleteFileW can replace the last error.
    if (!ok) code = FileError(::GetLastError());
  }
  if (!ok) {
    ::DeleteFileW(Wide(tmp).c_str());
    return PathError("write", tmp, code);
  }
  // REPLACE_EXISTING lets the move overwrite the target; WRITE_THROUGH returns only once the move
  // itself is on disk.
  if (!::MoveFileExW(Wide(tmp).c_str(), Wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    code = FileError(::GetLastError());
    ::DeleteFileW(Wide(tmp).c_str());
    return PathError("rename", path, code);
  }
  return {};
}

Result<std::FILE*> OpenAppend(const std::string& path, unsigned) {
  // Binary mode, so newlines are written as given, without CRLF translation.
  std::FILE* f = ::_wfopen(Wide(path).c_str(), L"ab");
  if (!f) return PathError("open", path, std::error_code(errno, std::generic_category()));
  return f;
}

LocalTime ToLocalTime(std::time_t t) {
  LocalTime lt{};
  ::localtime_s(&lt.tm, &t);
  std::tm utc{};
  ::gmtime_s(&utc, &t);
  // With the same DST flag, mktime reads both broken-down times as local, and their difference is
  // the zone's offset: local 14:00 against UTC 12:00 gives 7200.
  utc.tm_isdst = lt.tm.tm_isdst;
  // A copy, since mktime normalises the struct it is given and lt.tm must stay as localtime_s
  // filled it.
  std::tm local = lt.tm;
  lt.offset_seconds = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
  return lt;
}

// OPEN_ALWAYS creates a missing file; read and write sharing lets every FileLock open the same
// file, and only the lock itself excludes them.
Result<intptr_t> FileLock::Open(const std::string& path) {
  HANDLE h =
      ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, FileError(::GetLastError()));
  return reinterpret_cast<intptr_t>(h);
}

Result<bool> FileLock::TryLock(intptr_t handle, const std::string& path) {
  OVERLAPPED ov{};
  // The range (low MAXDWORD, high MAXDWORD) from offset 0 covers the whole file; FAIL_IMMEDIATELY
  // keeps this to a single attempt, and Acquire repeats it.
  if (::LockFileEx(reinterpret_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   MAXDWORD, MAXDWORD, &ov))
    return true;
  const DWORD code = ::GetLastError();
  // The lock is held through another handle: not an error, just not yet.
  if (code == ERROR_LOCK_VIOLATION) return false;
  return PathError("lock", path, FileError(code));
}

void FileLock::Release() {
  // -1 marks a lock that was released or moved from, so a second Release or the destructor does
  // nothing.
  if (handle_ != -1) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // drops the lock
    handle_ = -1;
  }
}

}  // namespace ombrix::platform
#endif
