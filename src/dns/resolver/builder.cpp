/*
 * Builds a Resolver from a Config. A separate default resolver, made by plain Transform with no
 * resolver of its own, is handed to every other client for looking up upstream host names. The
 * main, policy and fallback groups then all go through one Builder, which remembers each server's
 * client: an entry Equal to an earlier one reuses its client, and an entry that differs only in
 * decorator parameters gets a new wrapper around the earlier transport via RewrapClient. Equal
 * compares endpoint and every parameter, while TransportEqual ignores decorator-only keys.
 */
#include "dns/resolver/builder.h"

#include <algorithm>
#include <utility>

#include "cache/cache.h"
#include "dns/resolver/policy.h"
#include "dns/upstream/transports.h"
#include "dns/upstream/wrap.h"
#include "domain/domain_trie.h"

namespace ombrix::dns {

namespace {

// One NewResolver call: the clients made so far, in order, so that later groups reuse them.
class Builder {
 public:
  explicit Builder(std::shared_ptr<Resolver> default_resolver) : default_(std::move(default_resolver)) {}

  // Per server: an Equal entry is reused as is; otherwise the first TransportEqual entry seen
  // before any exact match is rewrapped with this server's params; only when neither exists is a
  // new transport built. Each new client is recorded at once, so a duplicate later in the same
  // list, or in a later group, reuses it.
  Result<ClientGroup> CacheTransform(const std::vector<NameServer>& list) {
    ClientGroup out;
    out.reserve(list.size());
    for (const auto& ns : list) {
      ClientPtr same;
      ClientPtr same_transport;
      for (const auto& [record, client] : name_server_cache_) {
        if (Equal(record, ns)) {
          same = client;
          break;
        }
        if (!same_transport && TransportEqual(record, ns)) same_transport = client;
      }
      if (same) {
        out.push_back(std::move(same));
        continue;
      }
      ClientPtr made;
      if (same_transport) {
        // Same server, other decorators: share the transport and its connections.
        made = RewrapClient(same_transport, ns.params);
      } else {
        // A one-element Transform yields one client, already wrapped with ns.params, which
        // resolves its host name through default_.
        auto one = Transform({ns}, default_);
        if (!one) return one.error();
        made = std::move(one->front());
      }
      name_server_cache_.emplace_back(ns, made);
      out.push_back(std::move(made));
    }
    return out;
  }

  // Every client made, once each.
  ClientGroup Made() const {
    ClientGroup all;
    all.reserve(name_server_cache_.size());
    for (const auto& [record, client] : name_server_cache_) all.push_back(client);
    return all;
  }

 private:
  std::shared_ptr<Resolver> default_;
  std::vector<std::pair<NameServer, ClientPtr>> name_server_cache_;
};

}  // namespace

std::shared_ptr<DnsCache> Config::NewCache() const {
  // Zero in either limit picks the default, so cache_max_size 0 gives 4096 entries; only the exact
  // string "arc" selects ARC.
  const int size = cache_max_size == 0 ? kDefaultCacheSize : cache_max_size;
  const int64_t bytes = cache_max_bytes == 0 ? kDefaultCacheMaxBytes : cache_max_bytes;
  if (cache_algorithm == "arc") {
    return cache::NewArcExpiringCache<CacheEntryPtr>(cache::WithSize(size), cache::WithMaxBytes(bytes));
  }
  return cache::NewLruExpiringCache<CacheEntryPtr>(cache::WithSize(size), cache::WithMaxBytes(bytes));
}

Result<std::shared_ptr<Resolver>> NewResolver(const Config& config) {
  // Never asked by the exchange path; clients get it for resolving upstream host names.
  auto default_resolver = std::make_shared<Resolver>();
  {
    // These clients bypass the Builder, so they never share clients with the main, policy or
    // fallback groups and are not listed in r->clients.
    auto group = Transform(config.default_servers, nullptr);
    if (!group) return group.error();
    default_resolver->main = std::move(*group);
    default_resolver->cache = config.NewCache();
  }

  Builder builder(default_resolver);
  auto r = std::make_shared<Resolver>();

  // Main, then policies, then fallback: the order decides which entry a later group reuses.
  auto main_group = builder.CacheTransform(config.main);
  if (!main_group) return main_group.error();
  r->main = std::move(*main_group);
  // Each NewCache call makes a fresh cache, so this cache is separate from the default resolver's.
  r->cache = config.NewCache();

  if (!config.policy.empty()) {
    // All policies go into one trie behind a single DomainTriePolicy; because each group passes
    // through CacheTransform, a server named in several policies is one client.
    auto trie = std::make_shared<domain::DomainTrie<ClientGroup>>();
    for (const auto& p : config.policy) {
      auto group = builder.CacheTransform(p.name_servers);
      if (!group) return group.error();
      // A pattern the trie rejects is simply left out.
      (void)trie->Insert(p.domain, std::move(*group));
    }
    trie->Optimize();
    r->policy.push_back(std::make_shared<DomainTriePolicy>(std::move(trie)));
  }

  if (!config.fallback.empty()) {
    auto group = builder.CacheTransform(config.fallback);
    if (!group) return group.error();
    r->fallback = std::move(*group);
    // The filter is only taken over when a fallback group exists.
    r->fallback_filter = config.fallback_filter;
  }

  // Each distinct client once, in creation order: main first, then policies, then fallback.
  r->clients = builder.Made();
  return r;
}

Result<ClientGroup> Transform(const std::vector<NameServer>& servers, std::shared_ptr<Resolver> resolver) {
  ClientGroup out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    auto c = NewTransportClient(s, resolver);
    if (!c) return c.error();
    out.push_back(RewrapClient(std::move(*c), s.params));
  }
  return out;
}

bool IsWrapperOnlyParam(std::string_view key) {
  const auto params = DecoratorParams();
  return std::any_of(params.begin(), params.end(), [&](const ParamRule& p) { return p.Matches(key); });
}

namespace {
// Two servers share an endpoint when net, addr and prefer_h3 all match.
bool SameEndpoint(const NameServer& a, const NameServer& b) {
  return a.net == b.net && a.addr == b.addr && a.prefer_h3 == b.prefer_h3;
}

// Every key of `a` that is not a decorator key maps to the same value in `b`.
bool TransportParamsCovered(const std::map<std::string, std::string>& a,
                            const std::map<std::string, std::string>& b) {
  // Only one direction is checked here; TransportEqual calls it both ways.
  for (const auto& [k, v] : a) {
    if (IsWrapperOnlyParam(k)) continue;
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}
}  // namespace

bool Equal(const NameServer& ns, const NameServer& other) {
  // Equal sizes plus every key of ns found with the same value in other means the two maps are
  // identical, since map keys are unique.
  if (!SameEndpoint(ns, other) || ns.params.size() != other.params.size()) return false;
  for (const auto& [k, v] : ns.params) {
    auto it = other.params.find(k);
    if (it == other.params.end() || it->second != v) return false;
  }
  return true;
}

// Checking both directions means a transport key present on only one side makes them differ, while
// decorator keys may differ freely.
bool TransportEqual(const NameServer& ns, const NameServer& other) {
  return SameEndpoint(ns, other) && TransportParamsCovered(ns.params, other.params) &&
         TransportParamsCovered(other.params, ns.params);
}

}  // namespace ombrix::dns
