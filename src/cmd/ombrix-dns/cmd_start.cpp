// The start command: configuration from the flags, stored policies merged in, the DNS chain
// built and served until an interrupt or terminate signal, then an orderly shutdown.
#include <csignal>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include "cmd/ombrix-dns/commands.h"
#include "cmd/ombrix-dns/version.h"
#include "common/strings.h"
#include "config/config.h"
#include "config/nameserver.h"
#include "config/start_flags.h"
#include "dns/server/server.h"
#include "dns/server/service.h"
#include "log/log.h"
#include "net/listen_config.h"
#include "platform/process_limits.h"
#include "policy/policy_store.h"

namespace ombrix::cmd {

using config::FlagSet;
using config::ParsedConfig;
using policy::PolicyEntry;
using policy::PolicyStore;

namespace {

// The stored policies appended to the configuration; invalid nameserver texts are reported and
// skipped, and an entry left without any is not in force.
void MergeStoredPolicies(ParsedConfig& cfg, const std::vector<PolicyEntry>& stored, std::ostream& err) {
  for (const auto& entry : stored) {
    std::vector<dns::NameServer> servers;
    for (const auto& text : entry.name_servers) {
      auto parsed = config::ParseNameServer({text});
      if (!parsed) {
        err << "Warning: invalid nameserver " << Quote(text) << " in policy for " << entry.domain << ": "
            << parsed.error().Text() << "\n";
        continue;
      }
      servers.insert(servers.end(), parsed->begin(), parsed->end());
    }
    if (servers.empty()) continue;
    cfg.dns_config.policy.push_back(dns::Policy{entry.domain, std::move(servers)});
  }
}

}  // namespace

int CmdStart(const std::vector<std::string>& args, const std::string& default_policy, std::ostream& out,
             std::ostream& err) {
  const config::StartFlagsResult flags = config::ParseStartFlags(args, default_policy, err);
  if (flags.status != FlagSet::Status::kOk) return FlagSet::ExitStatus(flags.status);
  const config::StartOptions& opt = flags.options;

  // Not built yet; refusing them beats running with a configuration the user did not ask for.
  if (!opt.log_file.empty()) {
    err << "Error: --log-file is not available yet\n";
    return 1;
  }
  if (!opt.config.empty()) {
    err << "Error: --config is not available yet\n";
    return 1;
  }
  if (opt.daemon) {
    err << "Error: --daemon is not available yet\n";
    return 1;
  }

  std::vector<std::string> upstreams = opt.upstream.values;
  if (upstreams.empty()) {
    upstreams = config::DetectSystemDNS();
    out << "No upstream specified, using system DNS: " << Join(upstreams, ", ") << "\n";
  }
  auto built =
      config::BuildConfigFromFlags(opt.listen, opt.mode, opt.fakeip_range, opt.fakeip_ttl, opt.cache_size,
                                   opt.cache_algorithm, opt.ipv6, upstreams, opt.proxy);
  if (!built) {
    err << "Error: " << built.error().Text() << "\n";
    return 1;
  }
  ParsedConfig cfg = std::move(*built);
  cfg.system_dns = true;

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
  MergeStoredPolicies(cfg, persistent_policies, err);

  auto resolver = dns::NewResolver(cfg.dns_config);
  if (!resolver) {
    err << "Error building resolver: " << resolver.error().Text() << "\n";
    return 1;
  }

  platform::RaiseOpenFileLimit();
  dns::ServerHostOptions server_options;
  server_options.runtime = std::make_shared<async::Runtime>(platform::UsableCPUCount());
  dns::ServerHost server(server_options);
  auto lc = std::make_shared<net::SimpleListenConfig>();
  auto enhancer = dns::NewEnhancer(cfg.enhancer_cfg);
  server.ReCreateServer(cfg.listen, lc, dns::NewService(*resolver, enhancer));

  // Log lines go out through a writer thread; the ones already logged belong before this report.
  log::Flush();
  out << "ombrix-dns " << kVersion << " started on " << cfg.listen << "\n";
  if (cfg.system_dns) out << "  mode: passthrough (system DNS)\n";
  out << "  enhanced-mode: " << dns::ModeString(cfg.enhanced_mode) << "\n";
  if (cfg.enhanced_mode == dns::kDNSFakeIP)
    out << "  fake-ip-range: " << cfg.enhancer_cfg.fake_ip_pool->String() << "\n";
  out << "  nameservers: " << cfg.dns_config.main.size() << "\n";
  if (!cfg.dns_config.fallback.empty()) out << "  fallback: " << cfg.dns_config.fallback.size() << "\n";
  out << "  policies: " << cfg.dns_config.policy.size() << " (persistent: " << persistent_policies.size()
      << ")\n";
  out.flush();

  // The main task: waits for SIGINT or SIGTERM (and, on Windows, the console's close events).
  asio::io_context main_io(1);
  asio::signal_set signals(main_io, SIGINT, SIGTERM);
  signals.async_wait([](const std::error_code&, int) {});
  const platform::ConsoleStop console_stop(
      [&main_io] { asio::post(main_io, [&main_io] { main_io.stop(); }); });
  main_io.run_one();
  log::Flush();
  out << "\nShutting down...\n";
  out.flush();

  server.ReCreateServer("", lc, nullptr);
  return 0;
}

}  // namespace ombrix::cmd
