// The start command's one typed configuration, built from either of its two sources: the start
// flags or a YAML file. Both fill the same record; they differ only in defaults and error texts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/raw_config.h"
#include "dns/chain/enhancer.h"
#include "dns/resolver/builder.h"

namespace ombrix::config {

struct ParsedConfig {
  std::string listen;
  dns::Config dns_config;
  dns::EnhancerConfig enhancer_cfg;
  std::map<std::string, std::string> hosts_map;  // decoded from the file, not yet answered from
  FallbackFilter fallback_filter;                // decoded from the file, not yet used
  dns::DNSMode enhanced_mode = dns::kDNSNormal;
  bool system_dns = false;
};

// The built-in default nameservers of the flags configuration.
inline const std::vector<std::string> kDefaultNameServers = {"8.8.8.8", "1.1.1.1"};

inline constexpr const char* kDefaultFakeIPRange = "198.18.0.1/16";

Result<ParsedConfig> BuildConfigFromFlags(const std::string& listen, const std::string& mode,
                                          const std::string& fakeip_range, int64_t fakeip_ttl,
                                          int64_t cache_size, const std::string& cache_algo, bool ipv6,
                                          const std::vector<std::string>& upstreams,
                                          const std::string& proxy);

// Reads the YAML file at `path` ("read config: ..." / "parse config: ..." when it cannot).
Result<ParsedConfig> LoadConfig(const std::string& path);
// The file configuration from an already decoded document.
Result<ParsedConfig> BuildConfigFromRaw(RawConfig raw);

// Whether `listen` is an address the DNS listeners can bind: an IP address or an empty host, and
// a port. A name is refused rather than looked up: the system's resolver may be this very server.
// The error names the value: `invalid listen address "300.0.0.1:53": host "300.0.0.1" is not an IP
// address`.
Error CheckListenAddress(const std::string& listen);

// The system's own IPv4 DNS server, or "8.8.8.8" and "1.1.1.1" when none is found. Never fails.
std::vector<std::string> DetectSystemDNS();

}  // namespace ombrix::config
