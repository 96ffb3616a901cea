// Where a start runs: in a console (the start command) or under the Windows service manager
// (`service run`). The two differ in how a stop is asked for, where the PID file goes and whom it
// tells how the start went.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ombrix::cmd {

class StartHost {
 public:
  // Stop requests reach the callback given to WatchStops while this lives.
  class Watch {
   public:
    virtual ~Watch() = default;
    // The orderly shutdown is complete (a console's close event waits for it).
    virtual void ShutdownDone() {}
  };

  virtual ~StartHost() = default;

  // Each stop request calls `on_stop`, on another thread, with the exit status of a process
  // ended by that request.
  virtual std::unique_ptr<Watch> WatchStops(std::function<void(int status)> on_stop) = 0;

  // Where the PID file goes, and whether it is written without --daemon.
  virtual std::string PidFile() const = 0;
  virtual bool AlwaysWritesPidFile() const = 0;

  // What the server prints when a stop request of this host ends it.
  virtual std::string_view StopMessage() const = 0;

  // The server is up on `listen`.
  virtual void Started(const std::string& /*listen*/) {}
  // Why the start failed, after the configuration was read (the error line is printed already).
  virtual void StartFailed(const Error& /*reason*/) {}
  // The orderly shutdown begins; and has ended.
  virtual void Stopping() {}
  virtual void Stopped() {}
};

// The console: Ctrl+C, Ctrl+Break, closing the window, log-off and shutdown (SIGINT, SIGTERM and
// SIGHUP elsewhere) stop the server; the PID file of --daemon is the user's.
class ConsoleHost final : public StartHost {
 public:
  std::unique_ptr<Watch> WatchStops(std::function<void(int status)> on_stop) override;
  std::string PidFile() const override;
  bool AlwaysWritesPidFile() const override { return false; }
  std::string_view StopMessage() const override { return "\nShutting down...\n"; }
};

// The start sequence, for either host.
int RunStart(const std::vector<std::string>& args, const std::string& default_policy, std::ostream& out,
             std::ostream& err, StartHost& host);

}  // namespace ombrix::cmd
