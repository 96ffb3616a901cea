#include "config/start_flags.h"

namespace ombrix::config {

void registerStartFlags(FlagSet& fs, StartOptions& o, const std::string& defaultPolicy) {
  fs.StringVar(&o.config, "c", "", "config file path (optional)");
  fs.StringVar(&o.config, "config", "", "config file path (optional)");
  fs.StringVar(&o.listen, "listen", ":53", "listen address");
  fs.StringVar(&o.listen, "l", ":53", "listen address (shorthand)");
  fs.MultiVar(&o.upstream, "upstream", "upstream DNS server (repeatable)");
  fs.MultiVar(&o.upstream, "u", "upstream DNS server (repeatable, shorthand)");
  fs.BoolVar(&o.ipv6, "ipv6", false, "enable IPv6 AAAA");
  fs.StringVar(&o.mode, "mode", "fake-ip", "enhanced mode: normal|fake-ip|redir-host");
  fs.StringVar(&o.fakeipRange, "fakeip-range", "198.18.0.1/16", "FakeIP IPv4 CIDR range");
  fs.IntVar(&o.fakeipTTL, "fakeip-ttl", 1, "FakeIP TTL (seconds)");
  fs.IntVar(&o.cacheSize, "cache-size", 1024, "cache size");
  fs.StringVar(&o.cacheAlgorithm, "cache-algorithm", "lru", "cache algorithm: lru|arc");
  fs.StringVar(&o.proxy, "proxy", "", "proxy for upstream connections");
  fs.IntVar(&o.controlPort, "control-port", 5380, "control API port");
  fs.StringVar(&o.policyFile, "policy-file", defaultPolicy, "policy file path");
  fs.BoolVar(&o.daemon, "daemon", false, "run as daemon (write PID file)");
  fs.StringVar(&o.logFile, "log-file", "", "log file path (empty = stdout only)");
  fs.BoolVar(&o.clearPolicies, "clear-policies", false, "clear all policies on startup");
}

StartFlagsResult parseStartFlags(const std::vector<std::string>& args, const std::string& defaultPolicy,
                                 std::ostream& err) {
  StartFlagsResult r;
  FlagSet fs("start");
  registerStartFlags(fs, r.options, defaultPolicy);
  r.status = fs.Parse(args, err).status;
  return r;
}

}  // namespace ombrix::config
