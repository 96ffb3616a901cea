/*
 * Runs a function in a forked child and brings back its exit status and the text it filled in,
 * passed through a pipe; a failed pipe or fork gives status -1 and no text. ForbidFileWrites puts
 * a zero file-size limit on such a child.
 */
#include "support/child.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ombrix::testing {

ChildResult RunInChild(const std::function<int(std::string& text)>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    const int status = fn(text);
    for (size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  ChildResult r;
  char buf[4096];
  for (;;) {
    // The parent reads to end of file before waitpid, so a child with more text than the pipe
    // holds is never left blocked on its write.
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
  }
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

void ForbidFileWrites() {
  ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of ending the process
  const rlimit zero{0, 0};
  ::setrlimit(RLIMIT_FSIZE, &zero);
}

}  // namespace ombrix::testing
