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

struct parsedConfig {
  std::string Listen;
  dns::Config DNSConfig;
  dns::EnhancerConfig EnhancerCfg;
  std::map<std::string, std::string> HostsMap;
  dns::DNSMode EnhancedMode = dns::DNSNormal;
  bool systemDNS = false;
};

// The built-in default nameservers of the flags configuration.
inline const std::vector<std::string> defaultNameServers = {"8.8.8.8", "1.1.1.1"};

Result<parsedConfig> buildConfigFromFlags(const std::string& listen, const std::string& mode,
                                          const std::string& fakeipRange, int64_t fakeipTTL,
                                          int64_t cacheSize, const std::string& cacheAlgo, bool ipv6,
                                          const std::vector<std::string>& upstreams,
                                          const std::string& proxy);

// The system's own IPv4 DNS server, or "8.8.8.8" and "1.1.1.1" when none is found. Never fails.
std::vector<std::string> detectSystemDNS();

}  // namespace ombrix::config
