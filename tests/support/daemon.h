// Real servers started by tests: a child process with its output in a log file, stopped by its PID
// when the owner goes (and killed with the test program should that die first), plus the probes
// that tell when a server on loopback is ready.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ombrix::testing {

class Daemon {
 public:
  Daemon() = default;
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts `argv` (argv[0] a path) with its standard output and error appended to `log_path`.
  // The child is killed when the thread that started it ends: start it on a thread that outlives
  // it. False when it could not be started.
  bool Start(const std::vector<std::string>& argv, const std::string& log_path);
  // Waits until `ready` holds; false when the program quit first or `limit` passed (it is then
  // stopped).
  bool WaitReady(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(15));
  // Whether the program still runs.
  bool Running();
  // SIGTERM, then SIGKILL after 5 s.
  void Stop();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Starts argv[0] (a full path) with the test's environment and its standard output and error on
// `out_fd`. The child is killed when the thread that started it ends (or the test program dies).
// Its PID, or -1 with errno set.
pid_t Spawn(const std::vector<std::string>& argv, int out_fd);

// A port that was free on 127.0.0.1 for both UDP and TCP a moment ago (bound to port 0, then released).
uint16_t FreeLoopbackPort();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool AcceptsTcp(uint16_t port);
// Whether a DNS server on 127.0.0.1:port answers "a.test. A" over UDP within `wait` (any rcode
// when `any_rcode`, else only NOERROR).
bool AnswersUdp(uint16_t port, std::chrono::milliseconds wait, bool any_rcode = false);

// Runs a program to completion; its exit status (-1 when it could not run), output in `output`.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// A new folder /tmp/<prefix>-XXXXXX.
std::string MakeTempDir(const std::string& prefix);

}  // namespace ombrix::testing
