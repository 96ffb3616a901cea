// What a resolver is built from: its upstream groups, the per-domain policies and the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dns/resolver/fallback_filter.h"
#include "dns/resolver/resolver.h"
#include "dns/upstream/nameserver.h"

namespace ombrix::dns {

struct Policy {
  std::string domain;  // a domain pattern ("+.example.com", "*.lan", ...)
  std::vector<NameServer> name_servers;
};

struct Config {
  std::vector<NameServer> main;
  std::vector<NameServer> fallback;
  std::vector<NameServer> default_servers;  // resolves the upstreams' host names
  std::vector<dns::Policy> policy;
  // Null: the main group's answer is taken whenever it has addresses.
  std::shared_ptr<const FallbackFilter> fallback_filter;
  bool ipv6 = false;            // read by the handler chain, not by the resolver
  std::string cache_algorithm;  // "arc" selects ARC, anything else LRU
  int cache_max_size = 0;       // entries; 0 means 4096
  int64_t cache_max_bytes = 0;  // bytes; 0 means kDefaultCacheMaxBytes

  std::shared_ptr<DnsCache> NewCache() const;
};

inline constexpr int kDefaultCacheSize = 4096;

}  // namespace ombrix::dns
