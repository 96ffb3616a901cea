/*
 * Acquires a lock on a file by calling TryLock over and over with a growing pause until it
 * succeeds, fails, or a deadline passes. The FileLock holds the open handle and calls Release when
 * it is destroyed or assigned over.
 */
#include <algorithm>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace ombrix::platform {

// With a zero wait there is one attempt, and a held lock returns the error at once. An error from
// TryLock ends the loop with that error and is not retried.
Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  auto handle = Open(path);
  if (!handle) return handle.error();
  FileLock lock(*handle);  // closes the file on every way out
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    auto locked = TryLock(lock.handle_, path);
    if (!locked) return locked.error();
    if (*locked) return lock;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Error::FromCode(std::make_error_code(std::errc::resource_unavailable_try_again),
                             fmt::format("lock {}: held by another process", path));
    }
    // The sleep is cut short at the deadline, so the last attempt comes close to it.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // The pause doubles after each miss and stops growing at 100 ms: 5, 10, 20, 40, 80, 100, 100,
    // and so on.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// The moved-from lock is left with handle -1.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  Release();
}

}  // namespace ombrix::platform
