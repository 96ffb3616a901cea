// The start command's one typed configuration, built from either of its two sources: the start
// flags or a YAML file. Both fill the same record; they differ only in defaults and error texts.
#pragma once

#include <cstdint>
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
  dns::DnsMode enhanced_mode = dns::kDnsNormal;
  bool system_dns = false;
};

// The built-in default nameservers of the flags configuration.
inline const std::vector<std::string> kDefaultNameServers = {"8.8.8.8", "1.1.1.1"};

inline constexpr const char* kDefaultFakeIpRange = "198.18.0.1/16";

// The largest --cache-size: the resolver counts entries in an int.
inline constexpr int64_t kMaxCacheSize = 2147483647;

// "lru" or "arc", exactly.
bool IsCacheAlgorithm(const std::string& name);

// The control API's port must be one a client can name: 1 to 65535.
Error CheckControlPort(int64_t port);

Result<ParsedConfig> BuildConfigFromFlags(const std::string& listen, const std::string& mode,
                                          const std::string& fakeip_range, int64_t fakeip_ttl,
                                          int64_t cache_size, const std::string& cache_algo, bool ipv6,
                                          const std::vector<std::string>& upstreams,
                                          const std::string& proxy);

// Reads the YAML file at `path` ("read config: ..." / "parse config: ..." when it cannot). Errors
// about a value keep their texts and carry a note that says where the value stands; what is odd
// but not wrong (an unknown key, a switch set to "yes") goes to `warnings`, each text beginning
// with the file's name and the position.
Result<ParsedConfig> LoadConfig(const std::string& path, std::vector<std::string>* warnings = nullptr);
// The file configuration from an already decoded document; `source` (when given) supplies the
// positions for the errors and receives the warnings.
Result<ParsedConfig> BuildConfigFromRaw(RawConfig raw, ConfigSource* source = nullptr);

// Whether `listen` is an address the DNS listeners can bind: an IP address or an empty host, and
// a port from 1 to 65535. A name is refused rather than looked up: the system's resolver may be
// this very server. The error names the value: `invalid listen address "300.0.0.1:53": host
// "300.0.0.1" is not an IP address`.
Error CheckListenAddress(const std::string& listen);

// The system's own IPv4 DNS server, or "8.8.8.8" and "1.1.1.1" when none is found. Never fails.
std::vector<std::string> DetectSystemDns();

}  // namespace ombrix::config
