// The caching resolver behind the handler chain: answers from its cache (serving stale entries once
// with TTL 1 while refreshing them), lets identical concurrent questions share one upstream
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
CacheEntryPtr NewCacheEntry(const dnsmsg::Message& msg, const dnsmsg::Question& q);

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
  // Address questions: the policy group alone, or main raced beside fallback.
  asio::awaitable<MsgResult> IpExchange(async::Context ctx, ConstMsgPtr request) const;

  ClientGroup main;
  ClientGroup fallback;
  async::Group<MsgPtr> group;
  std::shared_ptr<DnsCache> cache;
  std::vector<std::shared_ptr<const DnsPolicy>> policy;

 private:
  asio::awaitable<MsgResult> ExchangeWithoutCache(async::Context ctx, ConstMsgPtr request);
  // Starts ExchangeWithoutCache on its own task with a fresh time limit; nobody waits for it.
  void StartRefresh(const asio::any_io_executor& ex, ConstMsgPtr request);
};

// A copy of the cached reply for q and its expiry, if any.
struct CachedMsg {
  MsgPtr msg;
  cache::WallClock::time_point expiry;
};
std::optional<CachedMsg> GetMsgFromCache(DnsCache& cache, const dnsmsg::Question& q);
void PutMsgToCache(DnsCache& cache, const dnsmsg::Question& q, const dnsmsg::Message& msg);
// The same with the question text already at hand.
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
