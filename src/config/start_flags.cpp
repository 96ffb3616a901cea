/*
 * Registers the start command's flags over one StartOptions and parses an argument list with them.
 * Each short and long pair points at the same field, so either spelling fills it, and every field
 * holds its default as soon as it is registered. ParseStartFlags builds a new FlagSet on each
 * call, copies the parse status into its result and warns about arguments that the parser left
 * unread.
 */
#include "config/start_flags.h"

#include "common/strings.h"

namespace ombrix::config {

// Registration order is the order of the usage listing, and the default policy path comes from the
// caller.
void RegisterStartFlags(FlagSet& fs, StartOptions& o, const std::string& default_policy) {
  fs.StringVar(&o.config, "c", "", "config file path (optional)");
  fs.StringVar(&o.config, "config", "", "config file path (optional)");
  fs.StringVar(&o.listen, "listen", ":53", "listen address");
  fs.StringVar(&o.listen, "l", ":53", "listen address (shorthand)");
  // Both names append to the same list, so "-u a --upstream b" gives two upstreams.
  fs.MultiVar(&o.upstream, "upstream", "upstream DNS server (repeatable)");
  fs.MultiVar(&o.upstream, "u", "upstream DNS server (repeatable, shorthand)");
  fs.BoolVar(&o.ipv6, "ipv6", false, "enable IPv6 AAAA");
  fs.StringVar(&o.mode, "mode", "fake-ip", "enhanced mode: normal|fake-ip|redir-host");
  fs.StringVar(&o.fakeip_range, "fakeip-range", "198.18.0.1/16", "FakeIP IPv4 CIDR range");
  fs.StringVar(&o.fakeip_range6, "fakeip-range6", "", "FakeIP IPv6 CIDR range (with --ipv6)");
  fs.IntVar(&o.fakeip_ttl, "fakeip-ttl", 1, "FakeIP TTL (seconds)");
  fs.BoolVar(&o.fakeip_persist, "fakeip-persist", true, "keep fake addresses between runs");
  fs.IntVar(&o.cache_size, "cache-size", 1024, "cache size");
  fs.StringVar(&o.cache_algorithm, "cache-algorithm", "lru", "cache algorithm: lru|arc");
  fs.StringVar(&o.proxy, "proxy", "", "proxy for upstream connections");
  fs.IntVar(&o.control_port, "control-port", 5380, "control API port");
  fs.StringVar(&o.policy_file, "policy-file", default_policy, "policy file path");
  fs.BoolVar(&o.daemon, "daemon", false, "run as daemon (write PID file)");
  fs.StringVar(&o.log_file, "log-file", "", "log file path (empty = stdout only)");
  fs.BoolVar(&o.clear_policies, "clear-policies", false, "clear all policies on startup");
  fs.BoolVar(&o.set_system_dns, "set-system-dns", false,
             "point the system's DNS at this server while it runs (Windows, as administrator)");
  fs.StringVar(&o.dns_adapters, "dns-adapters", "",
               "adapters for --set-system-dns, comma-separated (default: those with a gateway)");
}

StartFlagsResult ParseStartFlags(const std::vector<std::string>& args, const std::string& default_policy,
                                 std::ostream& err) {
  StartFlagsResult r;
  FlagSet fs("start");
  RegisterStartFlags(fs, r.options, default_policy);
  const FlagSet::Outcome parsed = fs.Parse(args, err);
  r.status = parsed.status;
  // Warns only after a successful parse, since help and errors have already printed the listing;
  // the unread arguments are not kept in the result.
  if (r.status == FlagSet::Status::kOk && !parsed.rest.empty()) {
    // "start -u 1.1.1.1 8.8.8.8" means two upstreams to whoever writes it; the parser stops at
    // 8.8.8.8 and the server would run with one.
    err << "Warning: ignored from " << Quote(parsed.rest.front())
        << " on: the start flags end at the first argument that is not a flag\n";
  }
  return r;
}

}  // namespace ombrix::config
