/*
 * Runs the Go QUIC test server as a child process. Start spawns it with pipes on its stdin and
 * stdout; a reader thread stores each output line, counts connection lines into counts_ and wakes
 * cv_, all under mu_. Start takes the real ports from the first line; Stop kills and reaps the
 * child, then joins the reader.
 */
#include "support/go_quic_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace ombrix::testing {

std::string GoQuicServer::Program() {
  return std::string(OMBRIX_GOQUIC_PROGRAM);
}

// A successful Start replaces all three ports with those the server reports, so Restart asks for
// the same ports again.
GoQuicServer::GoQuicServer(Options opts) : opts_(std::move(opts)) {
  doq_port_ = opts_.doq_port;
  h3_port_ = opts_.h3_port;
  // The TCP port beside HTTP/3's UDP port (-stall-tcp) takes the number the system gave the UDP
  // socket, which another program may hold over TCP: ports that the server picks itself are tried
  // again.
  const bool own_ports = doq_port_ == 0 && h3_port_ == 0;
  // Six tries at most (attempt 0 to 5); with a port given by the caller the first failure is
  // rethrown.
  for (int attempt = 0;; ++attempt) {
    try {
      Start();
      return;
    } catch (const std::runtime_error&) {
      if (!own_ports || attempt == 5) throw;
    }
  }
}

GoQuicServer::~GoQuicServer() {
  Stop();
}

void GoQuicServer::Start() {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of the child except as the dup2'd fds 0 and 1, so the
  // stdin write end stays only here.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {Program(),
                                   "-cert=" + opts_.cert_file,
                                   "-key=" + opts_.key_file,
                                   "-upstream=" + opts_.upstream,
                                   "-doq=127.0.0.1:" + std::to_string(doq_port_),
                                   "-h3=127.0.0.1:" + std::to_string(h3_port_),
                                   "-idle=" + std::to_string(opts_.idle_timeout_ms) + "ms",
                                   "-tls=127.0.0.1:" + std::to_string(tls_port_)};
  if (opts_.stall_tcp) args.push_back("-stall-tcp");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A restart may find its old port still held for a moment by the process that just ended.
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + Program());
  }
  stdin_fd_ = in[1];
  {
    // counts_ is not cleared, so connection counts add up across restarts.
    std::lock_guard lk(mu_);
    lines_.clear();
    eof_ = false;
  }
  // The reader owns out[0] through the FILE and closes it; a line longer than 511 characters
  // arrives in pieces.
  reader_ = std::thread([this, fd = out[0]] {
    FILE* f = ::fdopen(fd, "r");
    char line[512];
    while (f && std::fgets(line, sizeof line, f)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      std::lock_guard lk(mu_);
      // For example "conn h3 resumed=true 0rtt=true" adds one to h3, resumed and zero_rtt.
      if (l.rfind("conn ", 0) == 0) {
        if (l.find("conn doq") == 0) ++counts_.doq;
        if (l.find("conn h3") == 0) ++counts_.h3;
        if (l.find("resumed=true") != std::string::npos) ++counts_.resumed;
        if (l.find("0rtt=true") != std::string::npos) ++counts_.zero_rtt;
      }
      lines_.push_back(std::move(l));
      cv_.notify_all();
    }
    if (f) std::fclose(f);
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  bool ready = cv_.wait_for(lk, std::chrono::seconds(15), [&] { return eof_ || !lines_.empty(); });
  if (!ready || lines_.empty() ||
      std::sscanf(lines_[0].c_str(), "ready doq=%hu h3=%hu tls=%hu", &doq_port_, &h3_port_, &tls_port_) !=
          3) {
    // Unlocked first because Stop joins the reader, which needs mu_ to finish.
    lk.unlock();
    Stop();
    throw std::runtime_error("goquic did not start");
  }
}

void GoQuicServer::Stop() {
  // pid_ is -1 after a Stop or a failed spawn, so a second call, as from the destructor, does
  // nothing.
  if (pid_ <= 0) return;
  ::close(stdin_fd_);
  stdin_fd_ = -1;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
}

void GoQuicServer::Restart() {
  Stop();
  for (int attempt = 0;; ++attempt) {
    try {
      Start();
      return;
    } catch (const std::runtime_error&) {
      // Up to 21 tries, 50 ms apart.
      if (attempt == 20) throw;
      ::usleep(50000);
    }
  }
}

GoQuicServer::Counts GoQuicServer::Connections() const {
  std::lock_guard lk(mu_);
  return counts_;
}

bool GoQuicServer::WaitConnections(const std::string& kind, int n) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(5),
                      [&] { return (kind == "doq" ? counts_.doq : counts_.h3) >= n; });
}

}  // namespace ombrix::testing
