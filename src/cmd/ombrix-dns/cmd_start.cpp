// The start command: the configuration from a file or from the flags, the stored policies merged
// in, the DNS chain built and served with the control API beside it until a signal or a stop
// request, then an orderly shutdown: the system DNS put back (--set-system-dns), control API,
// listeners, PID file. The same sequence runs under the service manager (`service run`).
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "cmd/ombrix-dns/commands.h"
#include "cmd/ombrix-dns/running_server.h"
#include "cmd/ombrix-dns/start_host.h"
#include "cmd/ombrix-dns/system_dns_switch.h"
#include "cmd/ombrix-dns/version.h"
#include "common/strings.h"
#include "common/url.h"
#include "config/config.h"
#include "config/nameserver.h"
#include "config/start_flags.h"
#include "config/stored_policy.h"
#include "control/control_server.h"
#include "control/pid_file.h"
#include "log/log.h"
#include "log/log_file.h"
#include "platform/file_watch.h"
#include "platform/process_limits.h"
#include "platform/stop_signals.h"
#include "policy/policy_store.h"

namespace ombrix::cmd {

using config::FlagSet;
using config::ParsedConfig;
using policy::PolicyEntry;
using policy::PolicyStore;

namespace {

// The level comes from OMBRIX_LOG_LEVEL so that no command's flags change; a bad value is
// reported and the default kept.
void LogLevelFromEnvironment(std::ostream& err) {
  const char* value = std::getenv("OMBRIX_LOG_LEVEL");  // NOLINT(concurrency-mt-unsafe): before any thread
  if (!value || !*value) return;
  auto level = log::UnmarshalText(value);
  if (!level) {
    err << "Warning: OMBRIX_LOG_LEVEL: invalid log-level " << Quote(value) << ", using info\n";
    return;
  }
  log::SetLevel(*level);
}

// What the user should know about upstream texts that parse: each on a warning line.
void WarnNameServers(const std::vector<std::string>& texts, std::ostream& err) {
  for (const auto& text : texts) {
    for (const auto& w : config::NameServerWarnings(text)) err << "Warning: " << w << "\n";
  }
}

// The configuration from the file (with -l and -u laid over it) or from the flags; an error
// line (and its notes) on `err` and no value when it cannot be built.
std::optional<ParsedConfig> BuildConfig(const config::StartOptions& opt, std::ostream& out,
                                        std::ostream& err) {
  if (!opt.config.empty()) {
    std::vector<std::string> warnings;
    auto loaded = config::LoadConfig(opt.config, &warnings);
    for (const auto& w : warnings) err << "Warning: " << w << "\n";
    if (!loaded) {
      WriteError(err, "Error loading config: ", loaded.error());
      return std::nullopt;
    }
    ParsedConfig cfg = std::move(*loaded);
    // Compared as text: an explicit -l :53 leaves the file's address in force.
    if (opt.listen != ":53") {
      if (Error e = config::CheckListenAddress(opt.listen)) {
        WriteError(err, "Error: ", e);
        return std::nullopt;
      }
      cfg.listen = opt.listen;
    }
    if (!opt.upstream.values.empty()) {
      auto mains = config::ParseNameServer(opt.upstream.values);
      if (!mains) {
        WriteError(err, "Error parsing upstream: ", mains.error());
        return std::nullopt;
      }
      WarnNameServers(opt.upstream.values, err);
      cfg.dns_config.main = std::move(*mains);
    }
    return cfg;
  }

  std::vector<std::string> upstreams = opt.upstream.values;
  if (upstreams.empty()) {
    upstreams = config::DetectSystemDns();
    out << "No upstream specified, using system DNS: " << Join(upstreams, ", ") << "\n";
  }
  auto built =
      config::BuildConfigFromFlags(opt.listen, opt.mode, opt.fakeip_range, opt.fakeip_ttl, opt.cache_size,
                                   opt.cache_algorithm, opt.ipv6, upstreams, opt.proxy);
  if (!built) {
    WriteError(err, "Error: ", built.error());
    return std::nullopt;
  }
  WarnNameServers(opt.upstream.values, err);
  built->system_dns = true;
  return std::move(*built);
}

void PrintReport(const ParsedConfig& cfg, size_t persistent, std::ostream& out) {
  // Log lines go out through a writer thread; the ones already logged belong before this report.
  log::Flush();
  // The listeners may log while this is printed: the report goes out in one write, so that no log
  // line lands inside it.
  std::ostringstream report;
  report << "ombrix-dns " << kVersion << " started on " << cfg.listen << "\n";
  if (cfg.system_dns) report << "  mode: passthrough (system DNS)\n";
  report << "  enhanced-mode: " << dns::ModeString(cfg.enhanced_mode) << "\n";
  if (cfg.enhanced_mode == dns::kDnsFakeIp)
    report << "  fake-ip-range: " << cfg.enhancer_cfg.fake_ip_pool->String() << "\n";
  report << "  nameservers: " << cfg.dns_config.main.size() << "\n";
  if (!cfg.dns_config.fallback.empty()) report << "  fallback: " << cfg.dns_config.fallback.size() << "\n";
  report << "  policies: " << cfg.dns_config.policy.size() << " (persistent: " << persistent << ")\n";
  out << report.view();
  out.flush();
}

// Why the server stops: the first request wins; later ones find it already stopping.
class StopLatch {
 public:
  enum class Reason { kSignal, kApi };

  // False when a stop was already under way.
  bool Offer(Reason reason) {
    std::lock_guard lk(mu_);
    if (reason_) return false;
    reason_ = reason;
    cv_.notify_all();
    return true;
  }
  Reason Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return reason_.has_value(); });
    return *reason_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Reason> reason_;
};

// The PID file of --daemon, removed when the start command ends, however it ends.
class PidFileGuard {
 public:
  ~PidFileGuard() { Remove(); }
  void Set(std::string path) {
    std::lock_guard lk(mu_);
    path_ = std::move(path);
  }
  void Remove() {
    std::lock_guard lk(mu_);
    if (!path_.empty()) control::RemovePidFile(path_);
    path_.clear();
  }

 private:
  std::mutex mu_;
  std::string path_;
};

// How long the policy file must stay unchanged before it is read again.
constexpr std::chrono::milliseconds kPolicyFileQuiet{200};

// Waits until both listeners have bound; why not, when one has not.
Error ListenersUp(RunningServer& running, const std::string& listen) {
  const auto rec = running.Host().CurrentPair();
  rec->WaitBound();
  if (rec->UdpListener() && rec->TcpListener()) return {};
  if (Error reason = rec->ListenError())
    return Error::Wrap(fmt::format("cannot listen on {}", listen), reason);
  return Error::Format("cannot listen on {}", listen);
}

}  // namespace

std::unique_ptr<StartHost::Watch> ConsoleHost::WatchStops(std::function<void(int status)> on_stop) {
  class SignalWatch final : public Watch {
   public:
    explicit SignalWatch(std::function<void(int)> fn) : signals_(std::move(fn)) {}
    void ShutdownDone() override { signals_.ShutdownDone(); }

   private:
    platform::StopSignals signals_;
  };
  return std::make_unique<SignalWatch>(std::move(on_stop));
}

std::string ConsoleHost::PidFile() const {
  return control::DefaultPidFile();
}

int CmdStart(const std::vector<std::string>& args, const std::string& default_policy, std::ostream& out,
             std::ostream& err) {
  ConsoleHost host;
  return RunStart(args, default_policy, out, err, host);
}

int RunStart(const std::vector<std::string>& args, const std::string& default_policy, std::ostream& out,
             std::ostream& err, StartHost& host) {
  const config::StartFlagsResult flags = config::ParseStartFlags(args, default_policy, err);
  if (flags.status != FlagSet::Status::kOk) return FlagSet::ExitStatus(flags.status);
  const config::StartOptions& opt = flags.options;
  if (Error e = config::CheckControlPort(opt.control_port)) {
    err << "Error: " << e.Text() << "\n";
    return 1;
  }
  LogLevelFromEnvironment(err);
  if (!opt.proxy.empty()) {
    // Accepted so that existing command lines keep working; a user who asks for a proxy must not
    // believe that the queries take it.
    err << "Warning: --proxy has no effect: upstream servers are always contacted directly\n";
  }

  if (!opt.log_file.empty()) {
    if (Error e = log::SetupLogFile(opt.log_file)) {
      err << "Error opening log file: " << e.Text() << "\n";
      return 1;
    }
  }

  std::optional<ParsedConfig> cfg = BuildConfig(opt, out, err);
  if (!cfg) return 1;

  // --set-system-dns: whatever can fail is checked before anything listens.
  std::unique_ptr<SystemDnsSwitch> dns_switch;
  if (opt.set_system_dns) {
    auto prepared = SystemDnsSwitch::Prepare({SplitAdapterNames(opt.dns_adapters), cfg->listen}, out, err);
    if (!prepared) {
      err << "Error: --set-system-dns: " << prepared.error().Text() << "\n";
      return 1;
    }
    dns_switch = std::move(*prepared);
  } else if (!opt.dns_adapters.empty()) {
    err << "Warning: --dns-adapters has no effect without --set-system-dns\n";
  }

  auto store = PolicyStore::NewPolicyStore(opt.policy_file);
  if (!store) {
    err << "Error loading policy file: " << store.error().Text() << "\n";
    return 1;
  }
  if (opt.clear_policies) {
    if (Error e = (*store)->Clear()) {
      err << "Error clearing policies: " << e.Text() << "\n";
      return 1;
    }
    out << "All policies cleared\n";
  }
  const std::vector<PolicyEntry> persistent_policies = (*store)->GetPolicies();
  auto stored =
      config::StoredPolicies(persistent_policies, [&](const Error& e) { WriteError(err, "Warning: ", e); });
  for (const auto& entry : persistent_policies) {
    for (const auto& w : config::PolicyEntryWarnings(entry)) err << "Warning: " << w << "\n";
  }
  // After the file's policies: for the same pattern the stored one is in force.
  cfg->dns_config.policy.insert(cfg->dns_config.policy.end(), std::make_move_iterator(stored.begin()),
                                std::make_move_iterator(stored.end()));

  // Watched from here on, so that a signal during start-up still removes the PID file. A second
  // request while the first shutdown runs (which may wait for queries to a silent upstream) ends
  // the process at once, after the system DNS is put back.
  StopLatch stop;
  PidFileGuard pid_file;
  const auto watch = host.WatchStops([&](int status) {
    if (stop.Offer(StopLatch::Reason::kSignal)) return;
    if (dns_switch) dns_switch->Restore(out, err);
    pid_file.Remove();
    std::_Exit(status);
  });

  if (opt.daemon || host.AlwaysWritesPidFile()) {
    const std::string path = host.PidFile();
    if (Error e = control::WritePidFile(path)) {
      err << "Error writing PID file: " << e.Text() << "\n";
      return 1;
    }
    pid_file.Set(path);
    out << "PID file: " << path << "\n";
  }

  platform::RaiseOpenFileLimit();
  dns::ListenerHostOptions server_options;
  // Held here, declared before the running server so that it goes after it: upstream clients keep
  // connections on the runtime's threads, which must still exist when the clients close them.
  const auto runtime = std::make_shared<async::Runtime>(platform::UsableCpuCount());
  server_options.runtime = runtime;
  RunningServer running(std::move(*cfg), *store, server_options);
  if (Error e = running.Start()) {
    err << "Error building resolver: " << e.Text() << "\n";
    host.StartFailed(e);
    return 1;
  }
  const std::string listen = running.Config().listen;
  // A DNS server that cannot open its port has failed to start, whoever started it: saying
  // "started" would send the user looking elsewhere, and the system's DNS must not point at an
  // address where nothing answers. A rebuild keeps the listeners it has.
  if (Error e = ListenersUp(running, listen)) {
    err << "Error: " << e.Text() << "\n";
    if (dns_switch) err << "The system DNS is left as it is\n";
    host.StartFailed(e);
    return 1;
  }
  PrintReport(running.Config(), persistent_policies.size(), out);
  if (dns_switch) {
    if (Error e = dns_switch->Apply(out, err)) {
      err << "Error: --set-system-dns: " << e.Text() << "\n";
      host.StartFailed(e);
      return 1;
    }
  }

  control::ControlOptions control_options;
  control_options.check_entry = [](const PolicyEntry& entry) {
    Error bad = config::CheckPolicyEntry(entry);
    if (!bad) {
      for (const auto& w : config::PolicyEntryWarnings(entry)) log::Warnln("{}", w);
    }
    return bad;
  };
  auto control = control::ControlServer::NewControlServer(
      *store, [&] { return running.RebuildDnsChain(out); }, [&] { stop.Offer(StopLatch::Reason::kApi); },
      control_options);
  if (Error e = control->Start(fmt::format("127.0.0.1:{}", opt.control_port))) {
    // The DNS service runs on without it; only a signal can stop it then.
    err << "Control API error: " << e.Text() << "\n";
  }
  // The policy command writes the same file: its changes apply at once, as the control API's do.
  // A short quiet time makes one rebuild of a write followed by a rename.
  auto policy_watch =
      platform::FileWatch::Start((*store)->Path(), kPolicyFileQuiet, [&] { running.PolicyFileChanged(out); });
  if (!policy_watch) {
    err << "Warning: changes to the policy file by other programs will apply at the next start only: "
        << policy_watch.error().Text() << "\n";
  }
  host.Started(listen);

  const StopLatch::Reason reason = stop.Wait();
  host.Stopping();
  log::Flush();
  out << (reason == StopLatch::Reason::kSignal ? host.StopMessage() : "Shutdown requested via API...\n");
  out.flush();

  // First, while the listeners still answer: no moment in which the system asks a server that is gone.
  if (dns_switch) dns_switch->Restore(out, err);
  // Before the listeners stop: a rebuild after that would start them again.
  if (policy_watch) policy_watch->reset();
  control->Stop();
  running.StopListeners();
  pid_file.Remove();
  watch->ShutdownDone();
  host.Stopped();
  return 0;
}

}  // namespace ombrix::cmd
