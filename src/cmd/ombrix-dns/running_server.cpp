/*
 * Keeps one server's configuration and puts DNS chains in place under a single mutex. Start and
 * RebuildDnsChain both go through Install, and StopListeners recreates the server with an empty
 * address and no service. PolicyFileChanged reloads the store without the lock and takes it only
 * through RebuildDnsChain; mu_ is not recursive, so it must not be called while mu_ is held.
 */
#include "cmd/ombrix-dns/running_server.h"

#include "config/stored_policy.h"
#include "dns/server/service.h"
#include "log/log.h"

namespace ombrix::cmd {

RunningServer::RunningServer(config::ParsedConfig cfg, std::shared_ptr<policy::PolicyStore> store,
                             dns::ListenerHostOptions options)
    : cfg_(std::move(cfg)), store_(std::move(store)), host_(std::move(options)) {}

// Callers hold mu_. A resolver error returns before the host is touched, so the running chain
// keeps serving.
Error RunningServer::Install(const dns::Config& dns_config) {
  auto resolver = dns::NewResolver(dns_config);
  if (!resolver) return resolver.error();
  // The same pools and filter as before: fake addresses already handed out keep their names.
  auto enhancer = dns::NewEnhancer(cfg_.enhancer_cfg);
  host_.ReCreateServer(cfg_.listen, lc_, dns::NewChainService(std::move(*resolver), std::move(enhancer)));
  return {};
}

Error RunningServer::Start() {
  std::lock_guard lk(mu_);
  return Install(cfg_.dns_config);
}

Error RunningServer::RebuildDnsChain(std::ostream& out) {
  std::lock_guard lk(mu_);
  const std::vector<policy::PolicyEntry> persistent_policies = store_->GetPolicies();
  dns::Config next = cfg_.dns_config;
  // From here on only stored policies are in force; the file's nameserver-policy is not.
  next.policy = config::StoredPolicies(persistent_policies);
  // cfg_ takes the new policies only after Install succeeds, so a failed rebuild leaves the
  // previous ones in the configuration.
  if (Error err = Install(next)) return err;
  cfg_.dns_config = std::move(next);
  log::Flush();  // the lines logged before belong before this one
  out << "DNS chain rebuilt: " << persistent_policies.size() << " policies loaded\n";
  out.flush();
  return {};
}

void RunningServer::PolicyFileChanged(std::ostream& out) {
  auto changed = store_->Reload();
  if (!changed) {
    log::Warnln("Policy file changed, and cannot be read: {} (the policies in force stay)",
                changed.error().Text());
    return;
  }
  if (!*changed) return;
  log::Infoln("Policy file changed: {}", store_->Path());
  if (Error err = RebuildDnsChain(out)) log::Errorln("DNS chain not rebuilt: {}", err.Text());
}

void RunningServer::StopListeners() {
  std::lock_guard lk(mu_);
  host_.ReCreateServer("", lc_, nullptr);
}

config::ParsedConfig RunningServer::Config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

}  // namespace ombrix::cmd
