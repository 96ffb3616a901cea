/*
 * Controls Windows services through the service control manager and runs this program as one. The
 * management calls open the manager and the named service through OpenNamedService, with ScHandle
 * closing both handles. They then create, delete, start, stop, query or wait on the service, and
 * ServiceError turns the last error into ServiceErrc codes; event sources are registry keys under
 * the Application log. ServiceRun::Run hands a table to the dispatcher, whose ServiceMain reaches
 * ServiceRunImpl::Main through g_dispatch. Main registers the control handler, reports start
 * pending, runs the body alongside a heartbeat thread, and finally reports the stop with an exit
 * code.
 */
#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/error.hpp>

#include "platform/service.h"
#include "platform/windows_support.h"

namespace ombrix::platform {

namespace {

class ServiceCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "service"; }
  std::string message(int code) const override {
    switch (static_cast<ServiceErrc>(code)) {
      case ServiceErrc::kNeedsWindows:
        return "needs the Windows service manager";
      case ServiceErrc::kAccessDenied:
        return "access is denied";
      case ServiceErrc::kExists:
        return "the service is installed already";
      case ServiceErrc::kNotInstalled:
        return "the service is not installed";
      case ServiceErrc::kNotFromManager:
        return "not started by the service manager";
    }
    // Reached only for values outside the enum.
    return "service error " + std::to_string(code);
  }
};

using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, decltype(&::CloseServiceHandle)>;

// Closes the handle with CloseServiceHandle when it goes out of scope; a null handle is held
// without any call.
ScHandle Sc(SC_HANDLE h) {
  return ScHandle(h, &::CloseServiceHandle);
}

// The last error of a service call as an error of ours: access and existence become ServiceErrc
// codes (the system's code stays reachable as the cause), anything else keeps its own code.
Error ServiceError(std::string_view what) {
  // Read first, before any later call can overwrite the thread's last error.
  const DWORD code = ::GetLastError();
  const Error system = Error::FromCode({static_cast<int>(code), WindowsCategory()});
  std::error_code ours;
  switch (code) {
    case ERROR_ACCESS_DENIED:
      ours = MakeErrorCode(ServiceErrc::kAccessDenied);
      break;
    case ERROR_SERVICE_EXISTS:
    case ERROR_DUPLICATE_SERVICE_NAME:
      ours = MakeErrorCode(ServiceErrc::kExists);
      break;
    case ERROR_SERVICE_DOES_NOT_EXIST:
      ours = MakeErrorCode(ServiceErrc::kNotInstalled);
      break;
    default:
      return Error::Wrap(what, system);
  }
  // The text names the step and the system's message; the causes are our code first, then the
  // system's.
  return Error::Join(fmt::format("{}: {}", what, system.Text()), {Error::FromCode(ours), system});
}

Result<ScHandle> OpenManager(DWORD access) {
  ScHandle manager = Sc(::OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return ServiceError("open the service manager");
  return manager;
}

Result<ScHandle> OpenNamedService(const std::string& name, DWORD manager_access, DWORD access,
                                  ScHandle& manager) {
  // The manager goes into the caller's `manager`, which in every caller here lives as long as the
  // service handle returned.
  auto m = OpenManager(manager_access);
  if (!m) return m.error();
  manager = std::move(*m);
  ScHandle service = Sc(::OpenServiceW(manager.get(), Wide(name).c_str(), access));
  if (!service) return ServiceError(fmt::format("open the service {}", name));
  return service;
}

ServiceState StateOf(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return ServiceState::kStopped;
    case SERVICE_START_PENDING:
      return ServiceState::kStartPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::kStopPending;
    case SERVICE_RUNNING:
      return ServiceState::kRunning;
    default:
      // Paused and the pause and continue pending states all become kOther.
      return ServiceState::kOther;
  }
}

Result<ServiceStatus> QueryStatus(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  // SC_STATUS_PROCESS_INFO also returns the service's process id.
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s,
                              &needed))
    return ServiceError("query the service's status");
  ServiceStatus status;
  status.state = StateOf(s.dwCurrentState);
  status.pid = s.dwProcessId;
  status.win32_exit_code = s.dwWin32ExitCode;
  status.service_exit_code = s.dwServiceSpecificExitCode;
  status.check_point = s.dwCheckPoint;
  status.wait_hint_ms = s.dwWaitHint;
  return status;
}

// QueryServiceConfig2W's answer for one level, in a buffer of the size it asks for.
Result<std::vector<BYTE>> QueryConfig2(SC_HANDLE service, DWORD level) {
  DWORD needed = 0;
  std::vector<BYTE> buf(256);
  // At most four tries, each with the size the last one asked for; a size that keeps growing ends
  // in the error.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (::QueryServiceConfig2W(service, level, buf.data(), static_cast<DWORD>(buf.size()), &needed))
      return buf;
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    buf.resize(needed);
  }
  // ServiceError reads the last error: ERROR_INSUFFICIENT_BUFFER after four short buffers,
  // otherwise the call's own error.
  return ServiceError("query the service's settings");
}

bool IsPending(ServiceState state) {
  return state == ServiceState::kStartPending || state == ServiceState::kStopPending;
}

Result<ServiceStatus> WaitSettled(SC_HANDLE service, int limit_s) {
  // A limit of 0 or less gives a deadline already past, so a single status comes back without
  // waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  for (;;) {
    auto status = QueryStatus(service);
    // A failed query, a settled state or the passed deadline ends the wait; otherwise the status
    // is read again every 200 ms.
    if (!status || !IsPending(status->state) || std::chrono::steady_clock::now() >= deadline) return status;
    ::Sleep(200);
  }
}

// The service name is appended to this key, after the trailing backslash.
constexpr const wchar_t* kEventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

}  // namespace

std::error_code MakeErrorCode(ServiceErrc e) {
  static const ServiceCategoryImpl kCategory;
  return {static_cast<int>(e), kCategory};
}

bool IsElevated() {
  HANDLE token = nullptr;
  // Any failure to read the token counts as not elevated.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const Handle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) return false;
  if (elevation.TokenIsElevated != 0) return true;
  // The system account runs without an elevated token yet holds every right.
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  BOOL member = FALSE;
  // A null token makes CheckTokenMembership use the calling thread's effective token.
  return ::CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &sid_size) &&
         ::CheckTokenMembership(nullptr, sid, &member) && member;
}

Error InstallService(const ServiceDefinition& def) {
  auto manager = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return manager.error();
  const std::wstring name = Wide(def.name);
  // SERVICE_AUTO_START with a null account name makes a service that starts with Windows and runs
  // as LocalSystem.
  ScHandle service =
      Sc(::CreateServiceW(manager->get(), name.c_str(), Wide(def.display_name).c_str(), SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                          Wide(def.command_line).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return ServiceError(fmt::format("create the service {}", def.name));

  std::wstring description = Wide(def.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  std::vector<SC_ACTION> actions;
  // Each delay becomes one restart action, and the manager repeats the last for later crashes.
  for (const uint32_t delay : def.restart_delays_ms) actions.push_back({SC_ACTION_RESTART, delay});
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = def.failure_reset_seconds;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  // Failure actions are set only when there are delays; with none, the new service gets no restart
  // actions.
  Error err;
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
    err = ServiceError("set the service's description");
  } else if (!actions.empty() &&
             !::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    err = ServiceError("set the service's restart after a crash");
  }
  // A failed setting deletes the service just made; deletion completes once this handle closes on
  // return.
  if (err) ::DeleteService(service.get());
  return err;
}

Error UninstallService(const std::string& name, int stop_limit_s) {
  // Filled in by OpenNamedService and kept for as long as the service handle.
  ScHandle manager(nullptr, &::CloseServiceHandle);
  auto service =
      OpenNamedService(name, SC_MANAGER_CONNECT, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS, manager);
  if (!service) return service.error();
  // A failed status query skips the stop and goes straight on to the deletion.
  auto status = QueryStatus(service->get());
  if (status && status->state != ServiceState::kStopped) {
    SERVICE_STATUS ignored{};
    // A stop that cannot be sent (the process has gone without saying so) must not keep the
    // service installed: the deletion below still goes ahead.
    if (::ControlService(service->get(), SERVICE_CONTROL_STOP, &ignored)) {
      (void)WaitSettled(service->get(), stop_limit_s);
    }
  }
  // ERROR_SERVICE_MARKED_FOR_DELETE means an earlier deletion has already been accepted, so the
  // service counts as removed.
  if (!::DeleteService(service->get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
    return ServiceError(fmt::format("delete the service {}", name));
  return {};
}

Error AddEventSource(const std::string& name, const std::string& message_file) {
  const std::wstring path = kEventLogKey + Wide(name);
  HKEY key = nullptr;
  // KEY_SET_VALUE is enough for the two values set below; a key that exists is opened, and its
  // values are overwritten.
  LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr);
  // Registry calls return their error instead of setting the last error, so it is stored there for
  // ServiceError to read.
  if (rc != ERROR_SUCCESS) {
    ::SetLastError(static_cast<DWORD>(rc));
    return ServiceError("register the event source");
  }
  const std::wstring file = Wide(message_file);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and includes the terminating null, so a 20-character path takes 42 bytes.
  rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    // TypesSupported covers the three event types that LogEvent writes.
    rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                          sizeof types);
  }
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    ::SetLastError(static_cast<DWORD>(rc));
    return ServiceError("register the event source");
  }
  return {};
}

// Any failure is ignored, including a key that does not exist.
void RemoveEventSource(const std::string& name) {
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kEventLogKey + Wide(name)).c_str());
}

Result<ServiceStatus> GetServiceStatus(const std::string& name) {
  ScHandle manager(nullptr, &::CloseServiceHandle);
  auto service = OpenNamedService(name, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS, manager);
  if (!service) return service.error();
  return QueryStatus(service->get());
}

Result<ServiceSettings> GetServiceSettings(const std::string& name) {
  ScHandle manager(nullptr, &::CloseServiceHandle);
  auto service = OpenNamedService(name, SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG, manager);
  if (!service) return service.error();

  ServiceSettings settings;
  // The first call, made without a buffer, only fills `needed`; its failure is expected.
  DWORD needed = 0;
  ::QueryServiceConfigW(service->get(), nullptr, 0, &needed);
  // If the first call gives no size, the fallback lets the second call fail with its own error.
  std::vector<BYTE> buf(needed > 0 ? needed : sizeof(QUERY_SERVICE_CONFIGW));
  if (!::QueryServiceConfigW(service->get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                             static_cast<DWORD>(buf.size()), &needed))
    return ServiceError("query the service's settings");
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
  if (config->lpBinaryPathName != nullptr) settings.command_line = Utf8(config->lpBinaryPathName);
  // Only SERVICE_AUTO_START counts as automatic; the demand and disabled start types read as
  // false.
  settings.automatic = config->dwStartType == SERVICE_AUTO_START;

  // A description that cannot be read stays empty, while a failure to read the failure actions is
  // recorded below.
  if (auto d = QueryConfig2(service->get(), SERVICE_CONFIG_DESCRIPTION)) {
    const auto* desc = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(d->data());
    if (desc->lpDescription != nullptr) settings.description = Utf8(desc->lpDescription);
  }
  auto f = QueryConfig2(service->get(), SERVICE_CONFIG_FAILURE_ACTIONS);
  if (!f) {
    // The reason is the error's text, and failure_actions stays empty.
    settings.failure_actions_unknown = f.error().Text();
  } else {
    const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(f->data());
    settings.failure_reset_seconds = failure->dwResetPeriod;
    // Actions other than restart are kept too, with restart false, so that delays and order match
    // the manager's list.
    for (DWORD i = 0; i < failure->cActions && failure->lpsaActions != nullptr; ++i) {
      const SC_ACTION& a = failure->lpsaActions[i];
      settings.failure_actions.push_back({a.Type == SC_ACTION_RESTART, a.Delay});
    }
  }
  return settings;
}

Error RequestServiceStart(const std::string& name) {
  ScHandle manager(nullptr, &::CloseServiceHandle);
  auto service = OpenNamedService(name, SC_MANAGER_CONNECT, SERVICE_START | SERVICE_QUERY_STATUS, manager);
  if (!service) return service.error();
  // With no arguments given, the service runs with only its stored command line.
  if (!::StartServiceW(service->get(), 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return ServiceError(fmt::format("start the service {}", name));
  return {};
}

Result<bool> RequestServiceStop(const std::string& name) {
  ScHandle manager(nullptr, &::CloseServiceHandle);
  auto service = OpenNamedService(name, SC_MANAGER_CONNECT, SERVICE_STOP | SERVICE_QUERY_STATUS, manager);
  if (!service) return service.error();
  SERVICE_STATUS ignored{};
  if (!::ControlService(service->get(), SERVICE_CONTROL_STOP, &ignored)) {
    // Only a service that is not running counts as no error; any other refusal of the stop is
    // returned.
    if (::GetLastError() == ERROR_SERVICE_NOT_ACTIVE) return false;
    return ServiceError(fmt::format("stop the service {}", name));
  }
  return true;
}

Result<ServiceStatus> WaitServiceSettled(const std::string& name, int limit_s) {
  ScHandle manager(nullptr, &::CloseServiceHandle);
  auto service = OpenNamedService(name, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS, manager);
  if (!service) return service.error();
  return WaitSettled(service->get(), limit_s);
}

std::string WindowsErrorText(uint32_t code) {
  // The code is read as a Windows system error number.
  return WindowsCategory().message(static_cast<int>(code));
}

// ---------------------------------------------------------------------------------------------------
// Running as the service

namespace {

// The manager wants to hear from a pending service before the wait hint it last gave has passed.
// A thread of its own repeats the report with a new check point every second, for as long as a
// start or a shutdown may reasonably take; one that takes longer stops being reported and is then
// judged hung by the manager.
constexpr DWORD kWaitHintMs = 10000;
// Beats one second apart stay well inside the 10-second hint, so a new report always comes before
// the last hint runs out.
constexpr auto kHeartbeat = std::chrono::seconds(1);
// At one beat a second, a start or stop that stays pending past about three minutes is no longer
// reported.
constexpr int kMaxHeartbeats = 180;

// The state is split between two mutexes: mu_ guards the reported status, heartbeat and failure
// code, and stop_mu_ guards the stop flag and the callback. StopAsked holds stop_mu_ while Report
// takes mu_, and no code here takes the two in the other order.
class ServiceRunImpl final : public ServiceRun {
 public:
  explicit ServiceRunImpl(std::string name) : name_(std::move(name)) {}

  // The callback runs under stop_mu_, so that once it has been replaced (by nothing, as the start
  // sequence ends) it is never called again; it only hands the stop on and returns at once.
  void OnStop(std::function<void()> on_stop) override {
    std::lock_guard lk(stop_mu_);
    on_stop_ = std::move(on_stop);
    // A stop that came before this call goes at once to the new callback, still under stop_mu_.
    if (stop_asked_ && on_stop_) on_stop_();
  }

  void ReportRunning() override { Report(SERVICE_RUNNING); }
  void ReportStopping() override { Report(SERVICE_STOP_PENDING); }

  void SetFailure(const Error& reason) override {
    std::lock_guard lk(mu_);
    // The first Windows code given wins; an error that carries none leaves 0, so a later call can
    // still set one.
    if (failure_code_ == 0) failure_code_ = WindowsCode(reason);
  }

  void LogEvent(EventKind kind, uint32_t event_id, std::string_view text) override {
    // The event source is registered for each line and released after it; if registering fails,
    // the line is dropped.
    HANDLE source = ::RegisterEventSourceW(nullptr, Wide(name_).c_str());
    if (source == nullptr) return;
    const std::wstring wide = Wide(text);
    const wchar_t* strings[] = {wide.c_str()};
    const WORD type = kind == EventKind::kError     ? EVENTLOG_ERROR_TYPE
                      : kind == EventKind::kWarning ? EVENTLOG_WARNING_TYPE
                                                    : EVENTLOG_INFORMATION_TYPE;
    ::ReportEventW(source, type, 0, event_id, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(source);
  }

  // ServiceMain's work, on the thread the dispatcher made for it.
  void Main(const std::function<int(ServiceRun&)>& body) {
    // The handler gets `this` as its context, and Control casts it back; the object lives in Run's
    // frame until the dispatcher returns.
    handle_ = ::RegisterServiceCtrlHandlerExW(Wide(name_).c_str(), &ServiceRunImpl::Control, this);
    if (handle_ == nullptr) {
      // Without a status handle no status can be sent, and Run returns 1.
      status_ = 1;
      return;
    }
    Report(SERVICE_START_PENDING);
    // The heartbeat shares mu_ and cv_ with Report and runs until done_ is set.
    heartbeat_ = std::thread([this] { Heartbeat(); });
    // The body runs on this thread and reports as it goes, while stop controls arrive on the
    // dispatcher's thread.
    status_ = body(*this);
    {
      std::lock_guard lk(mu_);
      // Setting done_ under mu_ and notifying wakes the heartbeat at once to finish.
      done_ = true;
      cv_.notify_all();
    }
    // Joined before the final report, so that no beat can send a pending status after the stopped
    // one.
    heartbeat_.join();
    // status_ already holds the body's result, which SendLocked puts into the stopped report.
    ReportStopped();
  }

  int Status() const { return status_; }

 private:
  // The Windows error code that an error carries (a socket's included), or 0.
  static DWORD WindowsCode(const Error& e) {
    const std::error_code code = e.Code();
    // Codes from the Windows, system and asio categories all carry Windows error numbers here, so
    // a socket error becomes the service's exit code.
    if (code && (code.category() == WindowsCategory() || code.category() == std::system_category() ||
                 code.category() == asio::system_category()))
      return static_cast<DWORD>(code.value());
    // Otherwise the causes are searched depth first, and the first nonzero code wins.
    for (const Error& cause : e.Causes()) {
      if (const DWORD c = WindowsCode(cause)) return c;
    }
    return 0;
  }

  static DWORD WINAPI Control(DWORD control, DWORD, void*, void* context) {
    auto* self = static_cast<ServiceRunImpl*>(context);
    // Stop and shutdown both begin the orderly stop; interrogate needs only NO_ERROR, and other
    // controls are refused.
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        self->StopAsked();
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // On the dispatcher's thread, which must return at once: the stop itself takes its time in the
  // start sequence.
  void StopAsked() {
    std::lock_guard lk(stop_mu_);
    // Only the first stop or shutdown counts; later ones return at once.
    if (stop_asked_) return;
    stop_asked_ = true;
    // Stop pending is reported before the callback runs, as OnStop promises.
    Report(SERVICE_STOP_PENDING);
    if (on_stop_) on_stop_();
  }

  void Report(DWORD state) {
    std::lock_guard lk(mu_);
    // A service that is already stopping does not go back to running.
    if (state == SERVICE_RUNNING && current_ == SERVICE_STOP_PENDING) return;
    // A new state resets the beat count, so each pending phase gets its own 180 beats; repeating
    // the same state keeps the count.
    if (state != current_) heartbeats_ = 0;
    current_ = state;
    // Every explicit report starts the check points again from 0, and the heartbeat counts up from
    // there.
    check_point_ = 0;
    SendLocked();
    // The woken heartbeat sends check point 1 at once if the state is pending, then continues a
    // second apart.
    cv_.notify_all();
  }

  void ReportStopped() {
    std::lock_guard lk(mu_);
    // Set directly, without Report's guard; the body has ended and the heartbeat has stopped, so
    // this is the last report.
    current_ = SERVICE_STOPPED;
    check_point_ = 0;
    SendLocked();
  }

  void SendLocked() {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = current_;
    // Stop and shutdown are accepted only while running; in the other states the manager does not
    // pass them on.
    s.dwControlsAccepted = current_ == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    const bool pending = current_ == SERVICE_START_PENDING || current_ == SERVICE_STOP_PENDING;
    s.dwCheckPoint = pending ? check_point_ : 0;
    // Pending reports carry the check point and the 10-second hint; settled reports give 0 for
    // both.
    s.dwWaitHint = pending ? kWaitHintMs : 0;
    // A body status of 0 reports a clean stop even after SetFailure. Status 3 with no failure code
    // gives ERROR_SERVICE_SPECIFIC_ERROR and 3, and a failure code of 5 gives exit code 5 with no
    // specific code.
    if (current_ == SERVICE_STOPPED && status_ != 0) {
      if (failure_code_ != 0) {
        s.dwWin32ExitCode = failure_code_;
      } else {
        s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        s.dwServiceSpecificExitCode = static_cast<DWORD>(status_);
      }
    }
    ::SetServiceStatus(handle_, &s);
  }

  void Heartbeat() {
    std::unique_lock lk(mu_);
    while (!done_) {
      // Waits a second, or less when Report or Main notifies.
      cv_.wait_for(lk, kHeartbeat);
      if (done_) break;
      const bool pending = current_ == SERVICE_START_PENDING || current_ == SERVICE_STOP_PENDING;
      // Settled states, and a phase past kMaxHeartbeats, send nothing, so the manager's hint runs
      // out on a phase that hangs.
      if (!pending || heartbeats_ >= kMaxHeartbeats) continue;
      ++heartbeats_;
      // The check point rises with each beat, which the manager takes as progress.
      ++check_point_;
      SendLocked();
    }
  }

  const std::string name_;
  // Set by Main before any report is sent; SendLocked passes it to SetServiceStatus.
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::thread heartbeat_;
  // Written only on Main's thread; read there by SendLocked for the stopped report, and by Run
  // after the dispatcher returns.
  int status_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  // Starts as SERVICE_STOPPED, so the first start-pending report counts as a new state.
  DWORD current_ = SERVICE_STOPPED;
  DWORD check_point_ = 0;
  int heartbeats_ = 0;
  DWORD failure_code_ = 0;
  bool done_ = false;

  std::mutex stop_mu_;
  bool stop_asked_ = false;
  std::function<void()> on_stop_;
};

// What ServiceMain needs: the dispatcher calls it without any context of ours.
struct Dispatch {
  ServiceRunImpl* run = nullptr;
  const std::function<int(ServiceRun&)>* body = nullptr;
};
// A single global, set by Run before the dispatcher can call ServiceMain and cleared after the
// dispatcher returns.
Dispatch g_dispatch;

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  // Runs on the thread that the dispatcher starts; the arguments from the manager are ignored.
  g_dispatch.run->Main(*g_dispatch.body);
}

}  // namespace

Result<int> ServiceRun::Run(const std::string& name, const std::function<int(ServiceRun&)>& body) {
  // Lives in this frame; StartServiceCtrlDispatcherW returns only after the service has stopped,
  // so the pointers in g_dispatch stay valid while it runs.
  ServiceRunImpl run(name);
  g_dispatch = {&run, &body};
  std::wstring wide_name = Wide(name);
  // The entry of nulls ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{wide_name.data(), &ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    const DWORD code = ::GetLastError();
    g_dispatch = {};
    // This is the error when the program was started by hand and not by the service manager.
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      return Error::FromCode(MakeErrorCode(ServiceErrc::kNotFromManager));
    return Error::Wrap("connect to the service manager",
                       Error::FromCode({static_cast<int>(code), WindowsCategory()}));
  }
  g_dispatch = {};
  // The body's status, or 1 when the control handler could not be registered.
  return run.Status();
}

}  // namespace ombrix::platform
#endif
