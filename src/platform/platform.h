// What differs between Windows and elsewhere: the user's configuration folder, the running
// program's path, path texts, the few file operations that need system calls (folder creation with
// permissions, atomic replacement, advisory locks) and the secure random source. Paths are UTF-8
// text on every system (Windows's wide-character calls are made here).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace ombrix::platform {

// %AppData% on Windows; elsewhere $XDG_CONFIG_HOME, or $HOME/.config. Fails when neither is known.
Result<std::string> UserConfigDir();

// The absolute path of the running program's file.
Result<std::string> ExecutablePath();

// Path texts with the system's separator (a backslash on Windows, a slash elsewhere).
std::string JoinPath(std::string_view dir, std::string_view name);
// The folder part of a path ("" for a bare file name).
std::string ParentDir(std::string_view path);
bool IsAbsolutePath(std::string_view path);
// The path made absolute from the working folder (unchanged when it is absolute already).
std::string AbsolutePath(std::string_view path);
// Whether a regular file (or a link to one) is there.
bool FileExists(std::string_view path);

// Fills `out` from the system's cryptographically secure random source.
void SecureRandom(void* out, size_t size);
// The same bytes, drawn from the system in 4 KB blocks kept per thread: for the many small draws
// of the DNS path (upstream message IDs), where a system call each would show.
void ThreadSecureRandom(void* out, size_t size);

// The text of a system error code: the system's own message, lower case, without a closing full
// stop. (On Windows GCC 12's std::system_category() has no message for many socket errors.)
std::string ErrorText(const std::error_code& code);

// An error for a failed system call on a path: "op path: reason", carrying the error code.
Error PathError(std::string_view op, std::string_view path, std::error_code code);

// Creates the folder and any missing parents with the given permissions (before the umask).
Error MkdirAll(const std::string& path, unsigned perm);

// Reads the whole file. A missing file gives an error carrying std::errc::no_such_file_or_directory.
Result<std::string> ReadFile(const std::string& path);

// Replaces the file's content as one step: the data goes to a new file in the same folder, which
// is flushed to disk and then renamed over the target, so readers and crashes see either the old
// or the new content, never a part. A new file gets `perm` (before the umask), a replaced one keeps
// its permissions without any that `perm` lacks (a file of secrets that an older version wrote
// readable by others is closed to them at its next write); a symbolic link is followed and stays in
// place.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned perm);

// Opens the file for appending, creating it with `perm` (before the umask) when missing.
Result<std::FILE*> OpenAppend(const std::string& path, unsigned perm);

// The local calendar time of a moment and the zone's offset from UTC in seconds.
struct LocalTime {
  std::tm tm;
  long offset_seconds;
};
LocalTime ToLocalTime(std::time_t t);

// An exclusive advisory lock on a file (created if missing, readable and writable by its owner
// only), held until destruction. Locks taken through different FileLock objects exclude each
// other, within a process and across processes.
class FileLock {
 public:
  // Waits for the lock for up to `wait`, trying again every few milliseconds: a lock that anyone
  // who can open the file may take must not hold its caller forever. A lock still held by another
  // after that is an error carrying std::errc::resource_unavailable_try_again.
  static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds wait);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  // The system's part: the open file, and one attempt at the lock on it (false while another
  // holds it).
  static Result<intptr_t> Open(const std::string& path);
  static Result<bool> TryLock(intptr_t handle, const std::string& path);
  void Release();
  intptr_t handle_ = -1;
};

}  // namespace ombrix::platform
