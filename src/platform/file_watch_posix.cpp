/*
 * Watches a file on Linux through inotify on its parent folder. Start opens a nonblocking inotify
 * descriptor and a stop pipe, then starts a thread in Run. Run polls both descriptors and lets
 * ReadEvents drain the events and flag any that name the file. It calls on_change once a quiet
 * period passes with no new match. The destructor writes a byte to the pipe and joins the thread.
 * On other POSIX systems Start only returns an error.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/file_watch.h"
#include "platform/platform.h"

namespace ombrix::platform {

namespace {

// Only the part after the last '/' is compared with the names inotify reports: "a/b.txt" gives
// "b.txt".
std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error LastErrno(std::string_view what) {
  return Error::Wrap(what, Error::FromCode(std::error_code(errno, std::generic_category())));
}

}  // namespace

struct FileWatch::Impl {
  int watch_fd = -1;
  int stop_read = -1, stop_write = -1;
  std::string name;
  std::chrono::milliseconds quiet{};
  std::function<void()> on_change;
  std::thread thread;

  ~Impl() {
    for (int fd : {watch_fd, stop_read, stop_write})
      if (fd >= 0) ::close(fd);
  }

#if defined(__linux__)
  // True while the folder is still watched.
  bool ReadEvents(bool& changed) {
    // Aligned so that event headers can be read in place.
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(watch_fd, buf, sizeof buf);
      // Zero bytes, EAGAIN or EINTR end the drain and keep the watch (true). Any other error gives
      // false.
      if (n <= 0) return !(n < 0 && errno != EAGAIN && errno != EINTR);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        // Each record is a header followed by len bytes of padded name, so the next record begins
        // right after it.
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) changed = true;  // events were lost: it may have been ours
        if (ev->mask & IN_IGNORED) return false;       // the folder is gone
        if (ev->len > 0 && std::string_view(ev->name) == name) changed = true;
      }
    }
  }

  void Run() {
    using Clock = std::chrono::steady_clock;
    bool pending = false;
    Clock::time_point due{};
    for (;;) {
      // -1 makes poll wait without limit while nothing is pending. Otherwise it waits only until
      // the quiet period ends, or not at all if it has already ended.
      int timeout = -1;
      if (pending) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        timeout = left > 0 ? static_cast<int>(left) : 0;
      }
      struct pollfd fds[2] = {{watch_fd, POLLIN, 0}, {stop_read, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return;
      // The stop pipe wins over events that arrive at the same time.
      if (fds[1].revents) return;
      if (fds[0].revents) {
        bool changed = false;
        const bool watching = ReadEvents(changed);
        if (changed) {
          pending = true;
          // Each new matching event pushes the due time back, so a write followed by a rename
          // within quiet gives one call.
          due = Clock::now() + quiet;
        }
        if (!watching) {
          // A change still pending is reported before the thread ends.
          if (pending) on_change();
          return;
        }
        continue;
      }
      // Reached after a timeout or an interrupted poll. The due time is checked again because poll
      // may return early.
      if (pending && Clock::now() >= due) {
        pending = false;
        on_change();
      }
    }
  }
#endif
};

FileWatch::FileWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileWatch::~FileWatch() {
  if (impl_->thread.joinable()) {
    const char stop = 1;
    (void)!::write(impl_->stop_write, &stop, 1);
    impl_->thread.join();
  }
}

Result<std::unique_ptr<FileWatch>> FileWatch::Start(const std::string& path, std::chrono::milliseconds quiet,
                                                    std::function<void()> on_change) {
#if defined(__linux__)
  auto impl = std::make_unique<Impl>();
  impl->name = FileName(path);
  impl->quiet = quiet;
  impl->on_change = std::move(on_change);
  std::string dir = ParentDir(path);
  // A bare file name is watched in the current folder.
  if (dir.empty()) dir.push_back('.');
  impl->watch_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Early returns drop impl, whose destructor closes the descriptors opened so far.
  if (impl->watch_fd < 0) return LastErrno("inotify_init1");
  // A rename over the file (how atomic writers save) is a moved-to in its folder; a writer in
  // place ends with close-write.
  constexpr uint32_t kEvents =
      IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;
  if (::inotify_add_watch(impl->watch_fd, dir.c_str(), kEvents) < 0) return LastErrno("watch " + dir);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return LastErrno("pipe");
  impl->stop_read = pipe_fds[0];
  impl->stop_write = pipe_fds[1];
  // The thread holds a raw pointer. The destructor joins it before impl_ is freed.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<FileWatch>(new FileWatch(std::move(impl)));
#else
  (void)path;
  (void)quiet;
  (void)on_change;
  return Error::New("watching files is not supported on this system");
#endif
}

}  // namespace ombrix::platform
#endif
