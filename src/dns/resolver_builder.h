// Turns a resolver configuration into a ready Resolver: one client per configured server (shared
// where two entries describe the same server), the policy trie and a fresh reply cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "dns/client.h"
#include "dns/nameserver.h"
#include "dns/resolver.h"

namespace ombrix::dns {

struct Config {
  std::vector<NameServer> Main;
  std::vector<NameServer> Fallback;
  std::vector<NameServer> Default;
  std::vector<dns::Policy> Policy;
  bool IPv6 = false;           // read by the handler chain, not by the resolver
  std::string CacheAlgorithm;  // "arc" selects ARC, anything else LRU
  int CacheMaxSize = 0;        // entries; 0 means 4096

  // Carried for configuration compatibility; always empty here and without effect.
  std::vector<NameServer> ProxyServer;
  std::vector<NameServer> DirectServer;
  bool DirectFollowPolicy = false;
  uint32_t IPv6Timeout = 0;
  std::vector<std::string> FallbackIPFilter;
  std::vector<std::string> FallbackDomainFilter;
  bool FallbackLazyQuery = false;
  std::vector<dns::Policy> ProxyServerPolicy;

  std::shared_ptr<DnsCache> newCache() const;
};

inline constexpr int kDefaultCacheSize = 4096;

// What NewResolver hands out: the main resolver, answering through its ExchangeContext.
class Resolvers final : public Exchanger {
 public:
  asio::awaitable<MsgResult> ExchangeContext(context::Context ctx, ConstMsgPtr request) override {
    return main->ExchangeContext(std::move(ctx), std::move(request));
  }

  std::shared_ptr<Resolver> main;
  std::shared_ptr<Resolver> ProxyResolver;   // unused here
  std::shared_ptr<Resolver> DirectResolver;  // unused here
};

Result<std::shared_ptr<Resolvers>> NewResolver(const Config& config);

// One client per server, in order, each with the decorators its parameters ask for; the first
// construction error otherwise. `resolver` resolves upstream host names for the clients.
Result<ClientGroup> transform(const std::vector<NameServer>& servers, std::shared_ptr<Resolver> resolver);

// Parameters that only choose decorators, not the transport underneath.
bool isWrapperOnlyParam(std::string_view key);
bool Equal(const NameServer& ns, const NameServer& other);
bool transportEqual(const NameServer& ns, const NameServer& other);

}  // namespace ombrix::dns
