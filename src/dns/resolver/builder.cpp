#include "dns/resolver/builder.h"

#include <utility>

#include "common/cache.h"
#include "component/trie/domain_trie.h"
#include "dns/resolver/policy.h"
#include "dns/upstream/plain.h"
#include "dns/upstream/rcode.h"
#include "dns/upstream/wrap.h"

namespace ombrix::dns {

namespace {

// One NewResolver call: the clients made so far, in order, so that later groups reuse them.
class Builder {
 public:
  explicit Builder(std::shared_ptr<Resolver> defaultResolver) : default_(std::move(defaultResolver)) {}

  Result<ClientGroup> cacheTransform(const std::vector<NameServer>& list) {
    ClientGroup out;
    out.reserve(list.size());
    for (const auto& ns : list) {
      ClientPtr same;
      ClientPtr sameTransport;
      for (const auto& [record, client] : nameServerCache_) {
        if (Equal(record, ns)) {
          same = client;
          break;
        }
        if (!sameTransport && transportEqual(record, ns)) sameTransport = client;
      }
      if (same) {
        out.push_back(std::move(same));
        continue;
      }
      ClientPtr made;
      if (sameTransport) {
        // Same server, other decorators: share the transport and its connections.
        made = rewrapClient(sameTransport, ns.Params);
      } else {
        auto one = transform({ns}, default_);
        if (!one) return one.error();
        made = std::move(one->front());
      }
      nameServerCache_.emplace_back(ns, made);
      out.push_back(std::move(made));
    }
    return out;
  }

 private:
  std::shared_ptr<Resolver> default_;
  std::vector<std::pair<NameServer, ClientPtr>> nameServerCache_;
};

}  // namespace

std::shared_ptr<DnsCache> Config::newCache() const {
  const int size = CacheMaxSize == 0 ? kDefaultCacheSize : CacheMaxSize;
  if (CacheAlgorithm == "arc") return common::NewArcExpiringCache<ConstMsgPtr>(common::WithSize(size));
  return common::NewLruExpiringCache<ConstMsgPtr>(common::WithSize(size));
}

Result<std::shared_ptr<Resolver>> NewResolver(const Config& config) {
  // Never asked by the exchange path; clients get it for resolving upstream host names.
  auto defaultResolver = std::make_shared<Resolver>();
  {
    auto group = transform(config.Default, nullptr);
    if (!group) return group.error();
    defaultResolver->main = std::move(*group);
    defaultResolver->cache = config.newCache();
  }

  Builder builder(defaultResolver);
  auto r = std::make_shared<Resolver>();

  // Main, then policies, then fallback: the order decides which entry a later group reuses.
  auto mainGroup = builder.cacheTransform(config.Main);
  if (!mainGroup) return mainGroup.error();
  r->main = std::move(*mainGroup);
  r->cache = config.newCache();

  if (!config.Policy.empty()) {
    auto trie = std::make_shared<trie::DomainTrie<ClientGroup>>();
    for (const auto& p : config.Policy) {
      auto group = builder.cacheTransform(p.NameServers);
      if (!group) return group.error();
      // A pattern the trie rejects is simply left out.
      (void)trie->Insert(p.Domain, std::move(*group));
    }
    trie->Optimize();
    r->policy.push_back(std::make_shared<domainTriePolicy>(std::move(trie)));
  }

  if (!config.Fallback.empty()) {
    auto group = builder.cacheTransform(config.Fallback);
    if (!group) return group.error();
    r->fallback = std::move(*group);
  }

  return r;
}

Result<ClientGroup> transform(const std::vector<NameServer>& servers, std::shared_ptr<Resolver> resolver) {
  ClientGroup out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    ClientPtr c;
    if (s.Net == "tls") {
      return Error::New("dns over tls is not supported yet");
    } else if (s.Net == "https") {
      return Error::New("dns over https is not supported yet");
    } else if (s.Net == "quic") {
      return Error::New("dns over quic is not supported yet");
    } else if (s.Net == "rcode") {
      auto rc = newRCodeClient(s.Addr);
      if (!rc) return rc.error();
      c = std::move(*rc);
    } else {
      c = newClient(s.Addr, resolver, s.Net, s.Params);
    }
    out.push_back(rewrapClient(std::move(c), s.Params));
  }
  return out;
}

bool isWrapperOnlyParam(std::string_view key) {
  return key == "disable-ipv4" || key == "disable-ipv6" || key.starts_with("disable-qtype-") ||
         key == "ecs" || key == "ecs-override";
}

namespace {
bool sameEndpoint(const NameServer& a, const NameServer& b) {
  return a.Net == b.Net && a.Addr == b.Addr && a.PreferH3 == b.PreferH3;
}

// Every key of `a` that is not a decorator key maps to the same value in `b`.
bool transportParamsCovered(const std::map<std::string, std::string>& a,
                            const std::map<std::string, std::string>& b) {
  for (const auto& [k, v] : a) {
    if (isWrapperOnlyParam(k)) continue;
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}
}  // namespace

bool Equal(const NameServer& ns, const NameServer& other) {
  if (!sameEndpoint(ns, other) || ns.Params.size() != other.Params.size()) return false;
  for (const auto& [k, v] : ns.Params) {
    auto it = other.Params.find(k);
    if (it == other.Params.end() || it->second != v) return false;
  }
  return true;
}

bool transportEqual(const NameServer& ns, const NameServer& other) {
  return sameEndpoint(ns, other) && transportParamsCovered(ns.Params, other.Params) &&
         transportParamsCovered(other.Params, ns.Params);
}

}  // namespace ombrix::dns
