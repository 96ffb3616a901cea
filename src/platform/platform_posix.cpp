#ifndef _WIN32
#include <fcntl.h>
#if defined(__linux__)
#include <sys/random.h>
#endif
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/platform.h"

namespace ombrix::platform {

namespace {

std::error_code LastError() {
  return {errno, std::generic_category()};
}

// The folder to open for syncing a rename in it.
std::string SyncDir(const std::string& path) {
  const size_t i = path.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return path.substr(0, i);
}

}  // namespace

std::string ErrorText(const std::error_code& code) {
  std::string msg = code.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

Error PathError(std::string_view op, std::string_view path, std::error_code code) {
  return Error::FromCode(code, fmt::format("{} {}: {}", op, path, ErrorText(code)));
}

Result<std::string> UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    if (xdg[0] != '/') return Error::New("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

Result<std::string> ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return PathError("readlink", "/proc/self/exe", LastError());
  return std::string(buf.data(), static_cast<size_t>(n));
}

Error MkdirAll(const std::string& path, unsigned perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, std::make_error_code(std::errc::not_a_directory));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (const size_t i = trimmed.rfind('/'); i != std::string::npos && i > 0) {
    if (Error err = MkdirAll(trimmed.substr(0, i), perm)) return err;
  }
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(perm)) != 0) {
    const int e = errno;
    // Another process may have made it meanwhile.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, {e, std::generic_category()});
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, LastError());
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto code = LastError();
      ::close(fd);
      return PathError("read", path, code);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error WriteFileAtomic(const std::string& link_path, std::string_view data, unsigned perm) {
  // A symbolic link is followed, so that the file it names is replaced and the link stays.
  std::string path = link_path;
  if (char* real = ::realpath(link_path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  struct stat old;
  const bool existed = ::stat(path.c_str(), &old) == 0;
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = fmt::format("{}.tmp-{:08x}", path, rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perm));
    if (fd < 0 && errno != EEXIST) return PathError("open", tmp, LastError());
  }
  if (fd < 0) return PathError("open", tmp, std::make_error_code(std::errc::file_exists));
  // A replaced file keeps the owner and permissions it had, as it would when written in place;
  // only root can give a file to someone else, and only root needs to (sudo would leave the
  // user's own file to root otherwise).
  if (existed) {
    if (::geteuid() == 0) (void)::fchown(fd, old.st_uid, old.st_gid);
    (void)::fchmod(fd, old.st_mode & perm & 07777);
  }
  auto fail = [&](std::string_view op, std::error_code code) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return PathError(op, tmp, code);
  };
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", LastError());
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", LastError());
  if (::close(fd) != 0) {
    const auto code = LastError();
    ::unlink(tmp.c_str());
    return PathError("close", tmp, code);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto code = LastError();
    ::unlink(tmp.c_str());
    return PathError("rename", path, code);
  }
  // Make the rename itself durable.
  if (const int dfd = ::open(SyncDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::FILE*> OpenAppend(const std::string& path, unsigned perm) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) return PathError("open", path, LastError());
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    const auto code = LastError();
    ::close(fd);
    return PathError("open", path, code);
  }
  return f;
}

void SecureRandom(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  size_t got = 0;
#if defined(__linux__)
  while (got < size) {
    const ssize_t r = ::getrandom(p + got, size - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
#endif
  if (got < size) {
    std::random_device rd;  // the C++ library's secure source where getrandom is missing
    for (; got < size; ++got) p[got] = static_cast<unsigned char>(rd());
  }
}

LocalTime ToLocalTime(std::time_t t) {
  LocalTime lt{};
  ::localtime_r(&t, &lt.tm);
  lt.offset_seconds = lt.tm.tm_gmtoff;
  return lt;
}

Result<intptr_t> FileLock::Open(const std::string& path) {
  // Owner only: Linux grants an exclusive flock through a read-only descriptor, so whoever can open
  // the file can hold the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A lock file that another user made (say, through sudo) is still good for locking: flock needs
  // no write access.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, LastError());
  // A lock file that an older version left readable by others is closed to them from now on.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 0700);
  return fd;
}

Result<bool> FileLock::TryLock(intptr_t handle, const std::string& path) {
  while (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return PathError("lock", path, LastError());
  }
  return true;
}

void FileLock::Release() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));  // drops the lock
    handle_ = -1;
  }
}

}  // namespace ombrix::platform
#endif
