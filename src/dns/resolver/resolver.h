// The caching resolver behind the handler chain: answers from its cache (serving stale entries once
// with TTL 1 while refreshing them, and refreshing entries asked for late in their life before
// they go stale), lets identical concurrent questions share one upstream
// exchange, and routes the rest by policy, main and fallback group.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/singleflight.h"
#include "cache/cache.h"
#include "cache/clock.h"
#include "dns/resolver/fallback_filter.h"
#include "dns/resolver/packed_reply.h"
#include "dns/resolver/policy.h"
#include "dns/upstream/client.h"
#include "dnsmsg/message.h"

namespace ombrix::dns {

// The reply cache, keyed by question text. Stored replies are without OPT records and kept packed.
using CacheEntryPtr = std::shared_ptr<const CachedReply>;
using DnsCache = cache::ExpiringCache<CacheEntryPtr>;
// The entry for a message about to be stored (its question is the one the key was made from), or
// null when it cannot be kept: its packed form would not fit one DNS message (kMaxCachedReplySize).
CacheEntryPtr NewCacheEntry(const dnsmsg::Message& msg, const dnsmsg::Question& q, uint32_t lifetime = 0);
// Whether a hit on `entry` now comes late enough in its life (the last tenth) that the entry is
// refreshed in the background, so that a name in steady use never goes stale.
bool InPrefetchWindow(const CachedReply& entry, cache::WallClock::time_point expiry,
                      cache::WallClock::time_point now);

// Lifetime of a cached SERVFAIL, and the TTL a stale hit is answered with.
inline constexpr uint32_t kServfailCacheTtl = 5;
inline constexpr uint32_t kStaleTtl = 1;
// The largest reply the cache keeps, packed as it is stored (names compressed where the packer
// may): one whole DNS message. An upstream may compress names inside data where we do not, so the
// repacked form of a reply that arrived whole can be larger.
inline constexpr size_t kMaxCachedReplySize = 0xFFFF;
// The cache's default capacity in bytes (entries packed, counted with their keys and bookkeeping).
inline constexpr int64_t kDefaultCacheMaxBytes = int64_t{64} << 20;

// Built by NewResolver and never changed afterwards; held by shared_ptr because background
// refreshes and retries keep it alive until they finish.
class Resolver final : public Exchanger, public std::enable_shared_from_this<Resolver> {
 public:
  asio::awaitable<MsgResult> ExchangeContext(async::Context ctx, ConstMsgPtr request) override;
  // A fresh cache hit written straight from its packed form; stale entries, misses and debug
  // logging take ExchangeContext.
  bool TryPackedReply(const dnsmsg::PlainQuery& query, std::string& out) override;

  std::optional<uint16_t> PolicyRcode(std::string_view domain) const override;

  // The policy group for the request's name, or null when no policy applies.
  const ClientGroup* MatchPolicy(const dnsmsg::Message& request) const;
  // Address questions: the policy group alone, or main raced beside fallback (the fallback group
  // alone for a name of the fallback filter's domains). Main's answer wins when it has addresses
  // that the fallback filter does not distrust.
  asio::awaitable<MsgResult> IpExchange(async::Context ctx, ConstMsgPtr request) const;

  // The addresses or routes of the machine changed: every client lets go of the connections it
  // keeps (DnsClient::NetworkChanged); queries in flight go on.
  void NetworkChanged() const;

  ClientGroup main;
  ClientGroup fallback;
  // Every client of the main, fallback and policy groups, once each.
  ClientGroup clients;
  async::Group<MsgPtr> group;
  std::shared_ptr<DnsCache> cache;
  std::vector<std::shared_ptr<const DnsPolicy>> policy;
  // Refresh entries hit late in their life (InPrefetchWindow); off only to measure what it spares.
  bool prefetch = true;
  std::shared_ptr<const FallbackFilter> fallback_filter;

 private:
  asio::awaitable<MsgResult> ExchangeWithoutCache(async::Context ctx, ConstMsgPtr request);
  // Starts ExchangeWithoutCache on its own task with a fresh time limit; nobody waits for it.
  void StartRefresh(const asio::any_io_executor& ex, ConstMsgPtr request);
};

// The key of the reply cache and of the single-flight group for a request: its first question's
// text, followed by the two bits that change what an upstream answers: DO (DNSSEC records wanted)
// and CD (checking disabled: a validating upstream hands over data it would refuse otherwise, which
// must never reach a client that did not ask for that, RFC 4035 4.7). A request with neither has
// the question text alone.
std::string CacheKey(const dnsmsg::Message& request);
void AppendDnssecKey(bool do_bit, bool cd, std::string& key);

// A copy of the cached reply under `key` (CacheKey; the question text alone for the Question
// form) and its expiry, if any.
struct CachedMsg {
  MsgPtr msg;
  cache::WallClock::time_point expiry;
  CacheEntryPtr entry;
};
std::optional<CachedMsg> GetMsgFromCache(DnsCache& cache, const dnsmsg::Question& q);
std::optional<CachedMsg> GetMsgFromCache(DnsCache& cache, std::string_view key);
// Stores under the question text alone: the key of a request without DO and CD.
void PutMsgToCache(DnsCache& cache, const dnsmsg::Question& q, const dnsmsg::Message& msg);
// The same under the request's CacheKey.
void PutMsgToCache(DnsCache& cache, const dnsmsg::Question& q, const dnsmsg::Message& msg,
                   std::string_view key);

uint32_t MinimalTtl(std::span<const dnsmsg::RR> records);
void UpdateTtl(std::span<dnsmsg::RR> records, uint32_t remaining);
void UpdateMsgTtl(dnsmsg::Message& msg, uint32_t remaining);
void SetMsgTtl(dnsmsg::Message& msg, uint32_t ttl);
bool IsIpRequest(const dnsmsg::Question& q);
// The first question's name without trailing dots; empty without a question.
std::string MsgToDomain(const dnsmsg::Message& msg);

}  // namespace ombrix::dns
