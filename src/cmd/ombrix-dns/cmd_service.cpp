// The service command: ombrix-dns as a Windows service. `install` stores the start options in the
// service's command line ("<program> service run <options>"), which the service manager runs at
// boot; `service run` is the start sequence under the manager, with its log, policy and PID files in
// %ProgramData%\ombrix-dns and its important events in the Application event log.
#include <sstream>

#include <fmt/format.h>

#include "cmd/ombrix-dns/commands.h"
#include "cmd/ombrix-dns/line_stream.h"
#include "cmd/ombrix-dns/machine_files.h"
#include "cmd/ombrix-dns/start_host.h"
#include "cmd/ombrix-dns/system_dns_switch.h"
#include "cmd/ombrix-dns/version.h"
#include "common/strings.h"
#include "config/config.h"
#include "config/flags.h"
#include "config/start_flags.h"
#include "log/log.h"
#include "log/log_file.h"
#include "platform/machine_dirs.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/service.h"

namespace ombrix::cmd {

using config::FlagSet;
using platform::ServiceErrc;

namespace {

constexpr const char* kServiceName = "ombrix-dns";
constexpr const char* kDisplayName = "ombrix-dns DNS proxy";
constexpr const char* kDescription =
    "Local DNS proxy: answers this machine's DNS queries from its cache and forwards the rest to the "
    "configured upstream servers (DNS over TLS, HTTPS or QUIC).";
// After a crash: restart after 5 s, then 10 s, then 30 s for every later crash of the same day.
const std::vector<uint32_t> kRestartDelaysMs = {5000, 10000, 30000};
constexpr uint32_t kFailureResetSeconds = 24 * 60 * 60;
// How long `service start`, `stop` and `uninstall` wait for the service to settle.
constexpr int kSettleLimitSeconds = 60;

// Event ids of the message table (cmd/ombrix-dns/messages.mc): each one's text is its one string.
constexpr uint32_t kEventStarted = 1;
// Warnings are logged under this same id; only the event kind passed to LogEvent tells them apart
// from errors.
constexpr uint32_t kEventStopped = 2;
constexpr uint32_t kEventError = 3;  // and warnings

// Printed when no subcommand is given, and when a subcommand that takes no arguments is given
// some.
const char* const kServiceUsage =
    "Usage: ombrix-dns service <install [start options]|uninstall|start|stop|status>\n";

// Matches the error against the platform's service error code for `code`, so callers can branch on
// one failure kind.
bool Is(const Error& e, ServiceErrc code) {
  return e.HasCode(platform::MakeErrorCode(code));
}

// The one line for a command that needs administrator rights.
int NeedsAdmin(std::string_view what, std::ostream& err) {
  // Always returns 1, so a caller can `return NeedsAdmin(...)` directly.
  err << "Error: " << what
      << " needs administrator rights: run it from an elevated prompt (Run as administrator)\n";
  return 1;
}

// Turns a failed service call into one error line: access denied becomes the administrator hint, a
// missing service its own line, anything else the error's text. The result is always 1.
int ServiceFailure(std::string_view what, const Error& e, std::ostream& err) {
  if (Is(e, ServiceErrc::kAccessDenied)) return NeedsAdmin(what, err);
  if (Is(e, ServiceErrc::kNotInstalled)) {
    err << "Error: the service " << kServiceName << " is not installed\n";
    return 1;
  }
  err << "Error: " << e.Text() << "\n";
  return 1;
}

// When the exit code is 1066, the service set its own code, so service_exit_code is shown.
// Otherwise the Win32 code is the cause and is shown with its system text. For example, a service
// code 3 gives "exit status 3".
std::string ExitText(const platform::ServiceStatus& s) {
  constexpr uint32_t kServiceSpecific = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
  if (s.win32_exit_code == kServiceSpecific) return fmt::format("exit status {}", s.service_exit_code);
  return fmt::format("exit code {}: {}", s.win32_exit_code, platform::WindowsErrorText(s.win32_exit_code));
}

// A stopped service shows its exit only when the Win32 code is nonzero. Any other state shows the
// process id when the manager reports one.
std::string StateText(const platform::ServiceStatus& s) {
  std::string text(platform::ServiceStateName(s.state));
  if (s.state == platform::ServiceState::kStopped) {
    if (s.win32_exit_code != 0) text += " (" + ExitText(s) + ")";
  } else if (s.pid != 0) {
    text += fmt::format(" (process {})", s.pid);
    // A manager that did not notice a crash (Wine's) keeps reporting the process.
    auto image = platform::ProcessImagePath(static_cast<int>(s.pid));
    // Only a no_such_process error adds the note; any other failure to read the image path leaves
    // the text as it is.
    if (!image && image.error().HasCode(std::make_error_code(std::errc::no_such_process)))
      text += ", but that process has ended";
  }
  return text;
}

// failure_actions_unknown holds the manager's reason when it does not report the actions; it is
// printed instead of the list.
std::string RestartText(const platform::ServiceSettings& s) {
  if (s.failure_actions_unknown)
    return "unknown: the service manager does not tell (" + *s.failure_actions_unknown + ")";
  std::vector<std::string> steps;
  for (const auto& a : s.failure_actions) {
    // Integer division: a 5000 ms delay prints as "restart after 5 s", and 1500 ms would print as
    // 1 s.
    steps.push_back(a.restart ? fmt::format("restart after {} s", a.delay_ms / 1000)
                              : std::string("nothing"));
  }
  if (steps.empty()) return "nothing";
  // For the installed delays this gives "restart after 5 s, restart after 10 s, restart after 30 s
  // (the last for every later crash)".
  return Join(steps, ", ") + " (the last for every later crash)";
}

// Whether the start flag `name` takes a value: the flag set itself says so, for flags added later too.
bool TakesValue(const std::string& name) {
  // Each call builds a throwaway flag set and options. Its messages go to a discarded stream; only
  // the parse status of the lone "-name" is kept.
  config::StartOptions opts;
  FlagSet fs("start");
  config::RegisterStartFlags(fs, opts, "");
  std::ostringstream sink;
  return fs.Parse({"-" + name}, sink).status == FlagSet::Status::kError;
}

}  // namespace

// Rewrites the start options for the stored command line. The policy file comes first, as an
// absolute path. Flags are scanned up to the first non-flag, and file-valued ones are made
// absolute. Whatever follows is copied as written. A default --log-file is put in front when none
// was seen. Example: "--config=a.yaml" becomes "--config=" followed by the absolute path of
// a.yaml.
std::vector<std::string> ServiceArguments(const std::vector<std::string>& args,
                                          const std::optional<std::string>& policy_file,
                                          const std::string& default_log_file) {
  std::vector<std::string> out;
  if (policy_file) out.insert(out.end(), {"--policy-file", platform::AbsolutePath(*policy_file)});
  bool log_file = false;
  // The values that name files: the service runs in another working folder, so they become absolute
  // (the log file's as the start command would take it, from the program's folder).
  const auto absolute = [&](std::string_view name, const std::string& value) {
    if (name == "c" || name == "config" || name == "policy-file") return platform::AbsolutePath(value);
    if (name == "log-file") {
      log_file = true;
      return log::ResolveLogFilePath(value);
    }
    return value;
  };
  size_t i = 0;
  // The flags, as the flag set reads them: up to the first argument that is not one.
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-", a non-flag and "--" all end the scan; that argument and everything after it are
    // copied unchanged below.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    // Strips one or two dashes: "-c" gives "c", "--log-file=x" gives "log-file=x".
    const std::string_view body = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    const size_t eq = body.find('=');
    const std::string name(body.substr(0, eq));
    if (eq != std::string_view::npos) {
      // The prefix is the dashes exactly as written, so "-c=x" stays single-dash with only its
      // value rewritten.
      out.push_back(arg.substr(0, arg.size() - body.size()) + name + "=" +
                    absolute(name, std::string(body.substr(eq + 1))));
    } else if (TakesValue(name) && i + 1 < args.size()) {
      out.push_back(arg);
      out.push_back(absolute(name, args[++i]));
    } else {
      out.push_back(arg);
    }
  }
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // Only a --log-file among the scanned flags counts; one after the first non-flag is not seen,
  // and the default is still added.
  if (!log_file) out.insert(out.begin(), {"--log-file", default_log_file});
  return out;
}

namespace {

// The options are parsed with the same start flags only to reject mistakes before anything is
// stored. The stored command line is built from the raw `args`, not from `opt`.
int Install(const std::vector<std::string>& args, const std::optional<std::string>& policy_file,
            std::ostream& out, std::ostream& err) {
  config::StartOptions opt;
  FlagSet fs("start");
  config::RegisterStartFlags(fs, opt, policy_file.value_or(""));
  const auto parsed = fs.Parse(args, err);
  if (parsed.status != FlagSet::Status::kOk) return FlagSet::ExitStatus(parsed.status);
  if (!parsed.rest.empty()) {
    err << "Error: " << Quote(parsed.rest[0]) << " is no start option\n";
    return 2;
  }
  // Elevation is checked after parsing, so option mistakes are reported even from an ordinary
  // prompt.
  if (!platform::IsElevated()) return NeedsAdmin("installing the service", err);

  auto exe = platform::ExecutablePath();
  auto dir = MachineDir();
  // If both lookups fail, the executable's error is the one shown.
  if (!exe || !dir) {
    err << "Error: " << (exe ? dir.error() : exe.error()).Text() << "\n";
    return 1;
  }
  const std::vector<std::string> run_args =
      ServiceArguments(args, policy_file, platform::JoinPath(*dir, kServiceLogFile));

  // What the service would fail on at every boot is found now.
  std::string listen = opt.listen;
  if (!opt.config.empty()) {
    auto loaded = config::LoadConfig(platform::AbsolutePath(opt.config));
    if (!loaded) {
      err << "Error loading config: " << loaded.error().Text() << "\n";
      return 1;
    }
    // Only a listen address still equal to ":53" is replaced by the config file's, so the check
    // below uses the address the service would really use.
    if (opt.listen == ":53") listen = loaded->listen;
  }
  if (opt.set_system_dns) {
    if (auto address = SystemDnsAddress(listen); !address) {
      err << "Error: --set-system-dns: " << address.error().Text() << "\n";
      return 1;
    }
  }

  // Made before installing, so the service's log, policy and PID files have their folder at the
  // first boot.
  if (Error e = platform::MkdirPrivate(*dir)) {
    err << "Error: " << e.Text() << "\n";
    return 1;
  }
  // The program's path always in quotes: the service manager would otherwise try the parts of a path
  // with blanks as programs of their own ("C:\Program.exe").
  std::string command_line = "\"" + *exe + "\" service run";
  // Each argument is quoted by Windows rules, so blanks and quotes in values survive the manager
  // splitting the line again.
  for (const std::string& a : run_args) command_line += " " + platform::QuoteWindowsArg(a);
  platform::ServiceDefinition def{kServiceName, kDisplayName,     kDescription,
                                  command_line, kRestartDelaysMs, kFailureResetSeconds};
  if (Error e = platform::InstallService(def)) {
    // An existing service is never overwritten; the user is told to uninstall it first.
    if (Is(e, ServiceErrc::kExists)) {
      err << "Error: the service " << kServiceName
          << " is installed already: remove it first (ombrix-dns.exe service uninstall)\n";
      return 1;
    }
    return ServiceFailure("installing the service", e, err);
  }
  // Only a warning: the service is installed by now and runs without event-log messages.
  if (Error e = platform::AddEventSource(kServiceName, *exe)) {
    err << "Warning: its events go to no event log: " << e.Text() << "\n";
  }
  // A service manager may take the restart actions and keep nothing of them.
  if (auto settings = platform::GetServiceSettings(kServiceName); settings) {
    // An empty action list shows as "no actions". A failure to read the settings at all is passed
    // over silently.
    if (settings->failure_actions_unknown || settings->failure_actions.empty()) {
      err << "Warning: the service manager did not keep the restart after a crash ("
          << settings->failure_actions_unknown.value_or("no actions") << ")\n";
    }
  }
  out << "Installed the service " << kServiceName << "; it starts with Windows\n"
      << "  command line: " << command_line << "\n"
      << "  its files: " << *dir << "\n"
      << "Start it now: ombrix-dns.exe service start\n";
  return 0;
}

// Waits up to kSettleLimitSeconds for the service to settle. The event-source removal's result is
// ignored, and the files folder is left in place.
int Uninstall(std::ostream& out, std::ostream& err) {
  if (!platform::IsElevated()) return NeedsAdmin("removing the service", err);
  if (Error e = platform::UninstallService(kServiceName, kSettleLimitSeconds)) {
    return ServiceFailure("removing the service", e, err);
  }
  platform::RemoveEventSource(kServiceName);
  auto dir = MachineDir();
  out << "Removed the service " << kServiceName << "\n";
  if (dir) out << "Its files stay in " << *dir << "; delete that folder to remove them too\n";
  return 0;
}

// After the request, the wait decides the outcome. Running is success, with its process id.
// Stopped reports the exit. Any other state after the limit reports it as still pending.
int Start(std::ostream& out, std::ostream& err) {
  if (Error e = platform::RequestServiceStart(kServiceName))
    return ServiceFailure("starting the service", e, err);
  auto status = platform::WaitServiceSettled(kServiceName, kSettleLimitSeconds);
  if (!status) return ServiceFailure("starting the service", status.error(), err);
  if (status->state == platform::ServiceState::kRunning) {
    out << "Started the service " << kServiceName << " (process " << status->pid << ")\n";
    return 0;
  }
  auto log_file = MachineFile(kServiceLogFile);
  if (status->state == platform::ServiceState::kStopped) {
    err << "Error: the service " << kServiceName << " stopped while starting (" << ExitText(*status) << ")";
  } else {
    err << "Error: the service " << kServiceName << " is still " << platform::ServiceStateName(status->state);
  }
  // Falls back to the words "its log file" when the machine folder cannot be found.
  err << "; see " << (log_file ? *log_file : std::string("its log file"))
      << " and the Application event log\n";
  return 1;
}

int Stop(std::ostream& out, std::ostream& err) {
  auto sent = platform::RequestServiceStop(kServiceName);
  if (!sent) return ServiceFailure("stopping the service", sent.error(), err);
  // A service that is not running is no error: the command succeeds with exit 0.
  if (!*sent) {
    out << "The service " << kServiceName << " is not running\n";
    return 0;
  }
  auto status = platform::WaitServiceSettled(kServiceName, kSettleLimitSeconds);
  if (!status) return ServiceFailure("stopping the service", status.error(), err);
  if (status->state != platform::ServiceState::kStopped) {
    err << "Error: the service " << kServiceName << " is still " << platform::ServiceStateName(status->state)
        << "\n";
    return 1;
  }
  out << "Stopped the service " << kServiceName << "\n";
  return 0;
}

// Both reads must succeed; a missing service, for one, ends here through ServiceFailure.
int Status(std::ostream& out, std::ostream& err) {
  auto status = platform::GetServiceStatus(kServiceName);
  if (!status) return ServiceFailure("reading the service's state", status.error(), err);
  auto settings = platform::GetServiceSettings(kServiceName);
  if (!settings) return ServiceFailure("reading the service's settings", settings.error(), err);
  out << "Service: " << kServiceName << "\n"
      << "State: " << StateText(*status) << "\n"
      << "Starts: " << (settings->automatic ? "with Windows" : "by hand") << "\n"
      << "After a crash: " << RestartText(*settings) << "\n"
      << "Command line: " << settings->command_line << "\n";
  return 0;
}

// The service manager's side of a start.
class ServiceHost final : public StartHost {
 public:
  // Connects the shared start sequence to the service manager. A stop comes from the manager
  // instead of a console signal, the PID file is always written, and start, failure and stop are
  // reported to the manager and the event log.
  ServiceHost(platform::ServiceRun& run, std::string pid_file) : run_(run), pid_file_(std::move(pid_file)) {}

  std::unique_ptr<Watch> WatchStops(std::function<void(int status)> on_stop) override {
    class ManagerWatch final : public Watch {
     public:
      // A stop from the manager is handed on as status 0.
      ManagerWatch(platform::ServiceRun& run, std::function<void(int)> on_stop) : run_(run) {
        run_.OnStop([on_stop = std::move(on_stop)] { on_stop(0); });
      }
      // Clears the callback, so a stop after the watch is gone reaches no stale `on_stop`.
      ~ManagerWatch() override { run_.OnStop(nullptr); }

     private:
      platform::ServiceRun& run_;
    };
    return std::make_unique<ManagerWatch>(run_, std::move(on_stop));
  }
  std::string PidFile() const override { return pid_file_; }
  bool AlwaysWritesPidFile() const override { return true; }
  std::string_view StopMessage() const override {
    return "Stop requested by the service manager, shutting down...\n";
  }

  // Running is reported to the manager before the event is logged.
  void Started(const std::string& listen) override {
    run_.ReportRunning();
    run_.LogEvent(platform::EventKind::kInformation, kEventStarted,
                  fmt::format("ombrix-dns {} started on {}", kVersion, listen));
  }
  void StartFailed(const Error& reason) override { run_.SetFailure(reason); }
  void Stopping() override { run_.ReportStopping(); }
  void Stopped() override {
    run_.LogEvent(platform::EventKind::kInformation, kEventStopped, "ombrix-dns stopped");
  }

 private:
  platform::ServiceRun& run_;
  const std::string pid_file_;
};

int Run(const std::vector<std::string>& args, const std::optional<std::string>& policy_file,
        std::ostream& err) {
  auto dir = MachineDir();
  if (!dir) {
    err << "Error: " << dir.error().Text() << "\n";
    return 1;
  }
  // The log file by default; a --log-file among the stored options comes later and wins.
  std::vector<std::string> start_args = {"--log-file", platform::JoinPath(*dir, kServiceLogFile)};
  start_args.insert(start_args.end(), args.begin(), args.end());
  // Without a --policy-file, the service uses the policy file in its machine folder.
  const std::string policy = policy_file.value_or(platform::JoinPath(*dir, kServicePolicyFile));

  // Whatever the callback returns comes back in `status` and becomes this command's exit code.
  auto status = platform::ServiceRun::Run(kServiceName, [&](platform::ServiceRun& run) {
    // A service has no console: what the start command prints goes to the log, errors to the
    // event log as well.
    LineStream log_out([](std::string_view line) { log::Infoln("{}", line); });
    LineStream log_err([&run](std::string_view line) {
      // Only lines that start with "Warning:" are logged as warnings; every other line on the
      // error stream counts as an error.
      if (line.starts_with("Warning:")) {
        log::Warnln("{}", line);
        run.LogEvent(platform::EventKind::kWarning, kEventError, line);
        return;
      }
      log::Errorln("{}", line);
      run.LogEvent(platform::EventKind::kError, kEventError, line);
    });
    // Stays 1 when the files folder cannot be made; the start sequence then never runs.
    int code = 1;
    if (Error e = platform::MkdirPrivate(*dir)) {
      log_err << "Error: " << e.Text() << "\n";
    } else {
      ServiceHost host(run, platform::JoinPath(*dir, kServicePidFile));
      code = RunStart(start_args, policy, log_out, log_err, host);
    }
    // Flushed before the callback returns, so the last lines reach the log file before the service
    // ends.
    log::Flush();
    return code;
  });
  if (!status) {
    // The service manager did not launch this process, which happens when `service run` is typed
    // in a console.
    if (Is(status.error(), ServiceErrc::kNotFromManager)) {
      err << "Error: \"service run\" is for the service manager; to run in this console: ombrix-dns.exe "
             "start "
             "[options]\n";
      return 1;
    }
    err << "Error: " << status.error().Text() << "\n";
    return 1;
  }
  return *status;
}

}  // namespace

int CmdService(const std::vector<std::string>& args, const std::optional<std::string>& policy_file,
               std::ostream& out, std::ostream& err) {
  // Checked before anything else, so every subcommand fails the same way on other systems.
  if (!platform::kWindows) {
    err << "Error: the service command needs Windows\n";
    return 1;
  }
  if (args.empty()) {
    err << kServiceUsage;
    return 1;
  }
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "install") return Install(rest, policy_file, out, err);
  if (sub == "run") return Run(rest, policy_file, err);
  // Only install and run take arguments; extra arguments to any other subcommand print the usage.
  if (!rest.empty()) {
    err << kServiceUsage;
    return 1;
  }
  if (sub == "uninstall") return Uninstall(out, err);
  if (sub == "start") return Start(out, err);
  if (sub == "stop") return Stop(out, err);
  if (sub == "status") return Status(out, err);
  err << "Unknown service subcommand: " << sub << "\n";
  return 1;
}

}  // namespace ombrix::cmd
