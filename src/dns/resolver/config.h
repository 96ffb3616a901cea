// What a resolver is built from: its upstream groups, the per-domain policies and the cache.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dns/resolver/resolver.h"
#include "dns/upstream/nameserver.h"

namespace ombrix::dns {

struct Policy {
  std::string Domain;  // a domain pattern ("+.example.com", "*.lan", ...)
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<NameServer> Main;
  std::vector<NameServer> Fallback;
  std::vector<NameServer> Default;
  std::vector<dns::Policy> Policy;
  bool IPv6 = false;           // read by the handler chain, not by the resolver
  std::string CacheAlgorithm;  // "arc" selects ARC, anything else LRU
  int CacheMaxSize = 0;        // entries; 0 means 4096

  std::shared_ptr<DnsCache> newCache() const;
};

inline constexpr int kDefaultCacheSize = 4096;

}  // namespace ombrix::dns
