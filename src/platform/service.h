// The Windows service manager: installing this program as a service, asking it to start and stop,
// reading its state; and, for the program the manager started, the other side: the manager's stop
// and shutdown controls, the status reports it waits for, and the Application event log. Elsewhere
// every call fails with ServiceErrc::kNeedsWindows. (The names keep clear of the Win32 macros
// StartService, ReportEvent and RegisterEventSource.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace ombrix::platform {

// Why a call failed, where the caller has something particular to say (the system's own code is
// kept as the cause).
enum class ServiceErrc {
  kNeedsWindows = 1,
  kAccessDenied,    // the call needs administrator rights
  kExists,          // a service of that name is installed already
  kNotInstalled,    // no service of that name
  kNotFromManager,  // `service run` was not started by the service manager
};
std::error_code MakeErrorCode(ServiceErrc e);

// Whether this process runs with administrator rights in effect: an elevated administrator, or the
// system account.
bool IsElevated();

struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::string description;
  std::string command_line;  // the program's quoted path, then its arguments
  // Restart after a crash: the delay before the first restart, the second, and every later one.
  std::vector<uint32_t> restart_delays_ms;
  uint32_t failure_reset_seconds = 0;  // a run this long without a crash counts the crashes anew
};

// Creates the service: its own process, started with Windows (automatic), as the system account,
// with the description and the restart actions. Nothing stays installed when a step fails.
Error InstallService(const ServiceDefinition& def);

// Stops the service (waiting up to `stop_limit_s` seconds) and removes it.
Error UninstallService(const std::string& name, int stop_limit_s);

// Makes `name` a source of the Application event log whose message texts come from the program
// `message_file` (its message table: every event id's text is its one inserted string).
Error AddEventSource(const std::string& name, const std::string& message_file);
void RemoveEventSource(const std::string& name);

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning, kOther };
std::string_view ServiceStateName(ServiceState state);

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t pid = 0;
  uint32_t win32_exit_code = 0;    // how the last run ended: 0, a Windows error code, or 1066 ...
  uint32_t service_exit_code = 0;  // ... with this code of the service's own
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
};
Result<ServiceStatus> GetServiceStatus(const std::string& name);

// The settings the manager keeps for the service.
struct ServiceSettings {
  std::string command_line;
  bool automatic = false;
  std::string description;
  // What the manager does after each crash, in order, the last one for every later crash.
  struct FailureAction {
    bool restart = false;
    uint32_t delay_ms = 0;
  };
  std::vector<FailureAction> failure_actions;
  uint32_t failure_reset_seconds = 0;
  // Set, with the reason, when the manager does not report its failure actions.
  std::optional<std::string> failure_actions_unknown;
};
Result<ServiceSettings> GetServiceSettings(const std::string& name);

// Sends the start request (arguments come from the stored command line). Starting one that runs is no error.
Error RequestServiceStart(const std::string& name);
// Sends the stop control; false (no error) when the service was not running.
Result<bool> RequestServiceStop(const std::string& name);
// Waits until the service is in neither pending state, for at most `limit_s` seconds, and gives its
// status then (possibly still pending).
Result<ServiceStatus> WaitServiceSettled(const std::string& name, int limit_s);

// The text of a Windows error code (a service's exit code).
std::string WindowsErrorText(uint32_t code);

enum class EventKind { kInformation, kWarning, kError };

// The program's side when the manager runs it as a service.
class ServiceRun {
 public:
  // Connects this thread to the service manager, which runs `body` on a thread of its own as the
  // service `name` and is told at once that it is starting. Returns body's status after the
  // service has reported that it stopped, or kNotFromManager when the program was started by
  // hand.
  static Result<int> Run(const std::string& name, const std::function<int(ServiceRun&)>& body);

  // From now on the first of the manager's stop and shutdown controls calls `on_stop`, after the
  // service has reported that it is stopping; so does this call when that control came already.
  // `on_stop` runs on the manager's thread and must return at once. Once this returns, an
  // `on_stop` given before is no longer called (give nothing to end the calls).
  virtual void OnStop(std::function<void()> on_stop) = 0;
  // The service is up.
  virtual void ReportRunning() = 0;
  // The orderly shutdown has begun (also when it was not the manager that asked).
  virtual void ReportStopping() = 0;
  // Why the run fails: its Windows error code, when it carries one, becomes the stopped status's
  // exit code (otherwise body's status is reported as the service's own code).
  virtual void SetFailure(const Error& reason) = 0;
  // A line in the Application event log, from the service's event source.
  virtual void LogEvent(EventKind kind, uint32_t event_id, std::string_view text) = 0;

 protected:
  ServiceRun() = default;
  virtual ~ServiceRun() = default;
};

}  // namespace ombrix::platform
