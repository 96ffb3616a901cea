// The running server of one `start`: its configuration, its policy store and the listener pair,
// and the one way to put a new DNS chain in place while the listeners keep serving. The start
// command owns it and hands it to the control API's policy callback.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>

#include "common/error.h"
#include "common/result.h"
#include "config/config.h"
#include "dns/server/server.h"
#include "net/listen_config.h"
#include "policy/policy_store.h"

namespace ombrix::cmd {

class RunningServer {
 public:
  RunningServer(config::ParsedConfig cfg, std::shared_ptr<policy::PolicyStore> store,
                dns::ListenerHostOptions options = {});
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Builds the first chain from the configuration and starts the listeners on its address.
  // When the resolver cannot be built, that error is returned and nothing listens.
  Error Start();

  // Replaces the configuration's policies by the stored ones (skipping unusable nameservers in
  // silence), builds a new resolver and enhancer over the same fake-address pools and swaps the
  // listeners' service; prints "DNS chain rebuilt: N policies loaded" to `out`. Rebuilds run one
  // at a time. When the new resolver cannot be built, the running chain and the configuration's
  // policies stay as they were and the error is returned.
  Error RebuildDnsChain(std::ostream& out);

  // The policy file was changed, perhaps by another program (the policy command): reads it again
  // and, when its entries differ from the store's, logs one line and rebuilds as above. A change
  // made through this server's own store reads back the same and does nothing. A file that cannot
  // be read leaves everything as it is, with a warning.
  void PolicyFileChanged(std::ostream& out);

  // Stops the listeners; waits for the requests they are serving.
  void StopListeners();

  // A copy of the configuration as it stands (a rebuild changes its policies).
  config::ParsedConfig Config() const;
  dns::ListenerHost& Host() { return host_; }

 private:
  // Builds a chain over `dns_config` and hands it to the listeners (a swap when they run).
  Error Install(const dns::Config& dns_config);

  mutable std::mutex mu_;  // serialises rebuilds, start and stop; guards cfg_
  config::ParsedConfig cfg_;
  const std::shared_ptr<policy::PolicyStore> store_;
  const std::shared_ptr<const net::InboundListenConfig> lc_ = std::make_shared<net::SimpleListenConfig>();
  dns::ListenerHost host_;
};

}  // namespace ombrix::cmd
