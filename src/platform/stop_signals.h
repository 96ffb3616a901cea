// The console's requests to stop the program: SIGINT, SIGTERM and SIGHUP (its terminal went
// away) here; on Windows Ctrl+C, Ctrl+Break, closing the console window, log-off and shutdown.
#pragma once

#include <functional>
#include <memory>

namespace ombrix::platform {

class StopSignals {
 public:
  // From construction on, each request calls `on_stop` on a thread of its own, with the exit
  // status that a program ended by that request conventionally has (128 + the signal number:
  // 130 for an interrupt). SIGPIPE is ignored from then on, so that a console or pipe that went
  // away cannot end the program before its orderly shutdown.
  explicit StopSignals(std::function<void(int status)> on_stop);
  // Stops listening; later requests get the system's default treatment again.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Windows lets a program live only while its handler of a close, log-off or shutdown event
  // runs: the handler waits for this call (at most a few seconds) before it returns.
  void ShutdownDone();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::platform
