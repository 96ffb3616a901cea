// The start command's configuration record, built here from the start flags, and the upstream
// the system itself uses when none was named.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "dns/chain/enhancer.h"
#include "dns/resolver/builder.h"

namespace ombrix::config {

struct ParsedConfig {
  std::string listen;
  dns::Config dns_config;
  dns::EnhancerConfig enhancer_cfg;
  std::map<std::string, std::string> hosts_map;
  dns::DNSMode enhanced_mode = dns::kDNSNormal;
  bool system_dns = false;
};

// The built-in default nameservers of the flags configuration.
inline const std::vector<std::string> kDefaultNameServers = {"8.8.8.8", "1.1.1.1"};

Result<ParsedConfig> BuildConfigFromFlags(const std::string& listen, const std::string& mode,
                                          const std::string& fakeip_range, int64_t fakeip_ttl,
                                          int64_t cache_size, const std::string& cache_algo, bool ipv6,
                                          const std::vector<std::string>& upstreams,
                                          const std::string& proxy);

// The system's own IPv4 DNS server, or "8.8.8.8" and "1.1.1.1" when none is found. Never fails.
std::vector<std::string> DetectSystemDNS();

}  // namespace ombrix::config
