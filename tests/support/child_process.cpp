/*
 * Starts a program with its standard output and error on one pipe, then lets the test read that
 * output line by line or wait for the exit. ReadLine and Wait both pull bytes through ReadMore
 * into output_, where line_pos_ marks how far ReadLine has taken lines. Kill sends SIGKILL and
 * reaps, and the destructor calls it, so a child still running when the object goes is killed and
 * reaped.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ombrix::testing {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC closes both pipe ends in the child at exec; the dup2 copies on 1 and 2 do not carry
  // the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl, no death signal would ever come, so the child gives up at
    // once.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  // errno is kept before close can overwrite it; closing the parent's write end is what lets
  // ReadMore see end of file once the child is gone.
  const int fork_errno = errno;
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(fork_errno));
  }
  pid_ = pid;
  fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  Kill();
  if (fd_ >= 0) ::close(fd_);
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool ChildProcess::ReadMore(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A timeout or a failed poll is not the end: true, with nothing added.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
  char buf[4096];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  // Zero bytes (end of file) or a read error closes the pipe, so later calls return false at once.
  if (n <= 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  while (true) {
    // For example, with output_ "ab\ncd" and line_pos_ 0 this yields "ab" and moves line_pos_ to
    // 3; a further call finds no line end after 3 and reads more.
    const size_t lf = output_.find('\n', line_pos_);
    if (lf != std::string::npos) {
      std::string line = output_.substr(line_pos_, lf - line_pos_);
      line_pos_ = lf + 1;
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    // The time left is recomputed each round, so several reads together stay within `limit`.
    if (left.count() <= 0 || !ReadMore(left)) return std::nullopt;
  }
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (!ReadMore(left)) break;
  }
  while (pid_ > 0) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A death by signal maps to 128 plus its number: SIGKILL gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= give_up) break;
    ::poll(nullptr, 0, 10);  // a child's exit cannot be awaited with a time limit otherwise
  }
  Kill();
  return -1;
}

}  // namespace ombrix::testing
