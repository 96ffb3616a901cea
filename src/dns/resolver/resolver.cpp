#include "dns/resolver/resolver.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include <fmt/chrono.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/context.h"
#include "async/wait.h"
#include "dns/resolver/batch.h"
#include "dns/upstream/rcode.h"
#include "dnsmsg/util.h"
#include "log/log.h"

namespace ombrix::dns {

namespace {

using dnsmsg::Message;
using dnsmsg::RR;

const Error& ErrNoQuestion() {
  static const Error kE = Error::New("should have one question at least");
  return kE;
}

// Errors that say the caller gave up (or ran out of time) rather than that upstream failed: the
// answer is still wanted for the next caller, so a refresh is started.
bool EndedByContext(const Error& err) {
  return err.Is(async::DeadlineExceeded()) || err.Is(async::Canceled());
}

std::string FormatLocalTime(cache::WallClock::time_point t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(cache::WallClock::to_time_t(t)));
}

using SharedResult = std::pair<MsgPtr, Error>;

// The work that identical concurrent questions share. Its own time limit, not the caller's, bounds
// it: a caller leaving early must not cut the exchange short for the others.
asio::awaitable<SharedResult> SharedExchange(std::shared_ptr<Resolver> self, ConstMsgPtr request,
                                             dnsmsg::Question q, std::string key) {
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), kDefaultDnsTimeout);
  MsgResult res;
  bool cacheable = true;
  if (IsIpRequest(q)) {
    res = co_await self->IpExchange(ctx, request);
  } else {
    const ClientGroup* g = self->MatchPolicy(*request);
    auto br = co_await BatchExchange(ctx, g ? *g : self->main, request);
    res = MsgResult{std::move(br.msg), std::move(br.err)};
    cacheable = br.cache;
  }
  if (!res.err && res.msg && cacheable) PutMsgToCache(*self->cache, q, *res.msg, key);
  // Ends whatever is still running for this work, such as a fallback group that lost.
  cancel();
  if (res.err) co_return SharedResult{nullptr, std::move(res.err)};
  co_return SharedResult{std::move(res.msg), Error{}};
}

}  // namespace

asio::awaitable<MsgResult> Resolver::ExchangeContext(async::Context ctx, ConstMsgPtr request) {
  if (!request || request->question.empty()) co_return MsgResult{nullptr, ErrNoQuestion()};
  std::string key = CacheKey(*request);

  MsgResult result;
  bool continue_fetch = false;
  if (auto hit = GetMsgFromCache(*cache, key)) {
    if (log::Wanted(log::LogLevel::kDebug)) {
      log::Debugln("[DNS] cache hit {} --> {}, expire at {}", MsgToDomain(*request),
                   dnsmsg::MsgToLogString(*hit->msg), FormatLocalTime(hit->expiry));
    }
    const auto now = cache::Now();
    if (hit->expiry < now) {
      SetMsgTtl(*hit->msg, kStaleTtl);
      continue_fetch = true;
    } else {
      const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(hit->expiry - now).count();
      UpdateMsgTtl(*hit->msg, static_cast<uint32_t>(std::min<int64_t>(remaining, UINT32_MAX)));
      // Once per entry: the refresh stores a new entry, whose own late hits start the next one.
      if (prefetch && InPrefetchWindow(*hit->entry, hit->expiry, now) &&
          !hit->entry->prefetched.exchange(true)) {
        continue_fetch = true;
      }
    }
    result.msg = std::move(hit->msg);
  } else {
    result = co_await ExchangeWithoutCache(ctx, request);
  }

  if (continue_fetch || EndedByContext(result.err)) {
    StartRefresh(co_await asio::this_coro::executor, request);
  }
  co_return result;
}

void Resolver::StartRefresh(const asio::any_io_executor& ex, ConstMsgPtr request) {
  asio::co_spawn(
      ex,
      [](std::shared_ptr<Resolver> self, ConstMsgPtr req) -> asio::awaitable<void> {
        // Not derived from the caller's context: the caller has its answer (or gave up) already.
        auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), kDefaultDnsTimeout);
        co_await self->ExchangeWithoutCache(ctx, std::move(req));
        cancel();
      }(shared_from_this(), std::move(request)),
      asio::detached);
}

asio::awaitable<MsgResult> Resolver::ExchangeWithoutCache(async::Context ctx, ConstMsgPtr request) {
  const dnsmsg::Question q = request->question.front();
  std::string key = CacheKey(*request);
  auto ex = co_await asio::this_coro::executor;

  auto fn = [self = shared_from_this(), request, q, key]() { return SharedExchange(self, request, q, key); };
  auto ch = group.DoChan(key, fn, ex);

  // Only this call's own failure is retried: a joiner's error belongs to the caller that started
  // the work, which applies the rule itself. The retry fills the cache; nobody reads its result.
  auto retry_rule = [](std::shared_ptr<Resolver> self, const asio::any_io_executor& e, const std::string& k,
                       const auto& f, const auto& r) {
    if (r.err && !r.shared) (void)self->group.DoChan(k, f, e);
  };

  if (!ch.Ready() && !ctx.Done()) co_await async::WaitOrDone(ch, ctx, ex);
  auto r = ch.TryReceive();
  if (!r) {
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Resolver> self, decltype(ch) c, std::string k, decltype(fn) f,
           decltype(retry_rule) rule) -> asio::awaitable<void> {
          auto res = co_await c.Receive();
          rule(self, co_await asio::this_coro::executor, k, f, res);
        }(shared_from_this(), ch, std::move(key), fn, retry_rule),
        asio::detached);
    co_return MsgResult{nullptr, ctx.Err()};
  }

  retry_rule(shared_from_this(), ex, key, fn, *r);
  if (r->err) co_return MsgResult{nullptr, r->err};
  // Every receiver of a shared result holds the same message; the reply must be the caller's own.
  if (r->shared && r->val) co_return MsgResult{std::make_shared<Message>(*r->val), Error{}};
  co_return MsgResult{r->val, Error{}};
}

std::optional<uint16_t> Resolver::PolicyRcode(std::string_view domain) const {
  if (policy.empty() || domain.empty()) return std::nullopt;
  for (const auto& p : policy) {
    const ClientGroup* g = p->Match(domain);
    if (!g || g->empty()) continue;
    // The group race answers with its first rcode client (BatchExchange).
    const auto* first = dynamic_cast<const RcodeClient*>(g->front().get());
    if (!first) return std::nullopt;
    for (const auto& c : *g) {
      if (!dynamic_cast<const RcodeClient*>(c.get())) return std::nullopt;
    }
    return first->Rcode();
  }
  return std::nullopt;
}

const ClientGroup* Resolver::MatchPolicy(const dnsmsg::Message& request) const {
  if (policy.empty()) return nullptr;
  const std::string domain = MsgToDomain(request);
  if (domain.empty()) return nullptr;
  for (const auto& p : policy) {
    if (const ClientGroup* g = p->Match(domain); g && !g->empty()) return g;
  }
  return nullptr;
}

asio::awaitable<MsgResult> Resolver::IpExchange(async::Context ctx, ConstMsgPtr request) const {
  // A single group is awaited in place: the same as starting it on a task of its own and waiting
  // for that task, without the extra task.
  if (const ClientGroup* g = MatchPolicy(*request)) {
    auto r = co_await BatchExchange(ctx, *g, request);
    co_return MsgResult{std::move(r.msg), std::move(r.err)};
  }
  if (fallback.empty()) {
    auto r = co_await BatchExchange(ctx, main, request);
    co_return MsgResult{std::move(r.msg), std::move(r.err)};
  }

  const FallbackFilter* filter = fallback_filter.get();
  if (filter && filter->SkipsMain(MsgToDomain(*request))) {
    if (log::Wanted(log::LogLevel::kDebug)) {
      log::Debugln("[DNS] {} --> fallback group alone (fallback-filter domain)", MsgToDomain(*request));
    }
    auto r = co_await BatchExchange(ctx, fallback, request);
    co_return MsgResult{std::move(r.msg), std::move(r.err)};
  }

  auto ex = co_await asio::this_coro::executor;
  auto main_result = AsyncExchange(ex, ctx, main, request);

  // Both groups run at once so that a main answer that is not taken costs no extra round trip.
  auto fallback_result = AsyncExchange(ex, ctx, fallback, request);
  MsgResult r = co_await main_result.Receive();
  if (!r.err && r.msg) {
    const std::vector<netip::IpAddr> addrs = dnsmsg::MsgToIp(*r.msg);
    if (!addrs.empty()) {
      if (!filter) co_return r;
      const std::string why = filter->Distrust(addrs);
      if (why.empty()) co_return r;
      if (log::Wanted(log::LogLevel::kDebug)) {
        log::Debugln("[DNS] {} --> fallback group: main group's answer not taken ({})", MsgToDomain(*request),
                     why);
      }
    }
  }
  // The fallback's own outcome, error included, even when main had a reply without addresses.
  co_return co_await fallback_result.Receive();
}

void Resolver::NetworkChanged() const {
  for (const auto& c : clients) c->NetworkChanged();
}

bool Resolver::TryPackedReply(const dnsmsg::PlainQuery& query, std::string& out) {
  // The debug line of a hit is the full path's to write.
  if (!cache || log::Wanted(log::LogLevel::kDebug)) return false;
  thread_local std::string key;
  key.clear();
  dnsmsg::AppendQuestionText(query.name, query.qtype, query.qclass, key);
  AppendDnssecKey(query.do_bit, (query.flags & dnsmsg::kFlagCD) != 0, key);
  auto e = cache->GetWithExpire(key);
  if (!e || !e->first) return false;
  const auto now = cache::Now();
  if (e->second < now) return false;
  // The hit that is due to start the refresh takes the full road, which starts it.
  if (prefetch && InPrefetchWindow(*e->first, e->second, now) &&
      !e->first->prefetched.load(std::memory_order_relaxed)) {
    return false;
  }
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(e->second - now).count();
  return WritePackedHit(e->first->packed, static_cast<uint32_t>(std::min<int64_t>(remaining, UINT32_MAX)),
                        out);
}

CacheEntryPtr NewCacheEntry(const Message& msg, const dnsmsg::Question& q, uint32_t lifetime) {
  auto e = std::make_shared<CachedReply>();
  e->packed = PackCachedReply(msg, q);
  e->lifetime = lifetime;
  if (e->packed.wire.empty() || e->packed.wire.size() > kMaxCachedReplySize) return nullptr;
  return e;
}

std::string CacheKey(const Message& request) {
  std::string key = request.question.front().ToText();
  const auto* opt = request.IsEdns0();
  AppendDnssecKey(opt && opt->Do(), request.checking_disabled, key);
  return key;
}

void AppendDnssecKey(bool do_bit, bool cd, std::string& key) {
  // Runs on every cache hit: the common query, with neither bit, costs one test.
  if (!do_bit && !cd) return;
  static constexpr std::array<std::string_view, 4> kSuffix{"", "\tDO", "\tCD", "\tDO\tCD"};
  key.append(kSuffix[static_cast<unsigned>(do_bit) | static_cast<unsigned>(cd) << 1]);
}

std::optional<CachedMsg> GetMsgFromCache(DnsCache& cache, const dnsmsg::Question& q) {
  return GetMsgFromCache(cache, q.ToText());
}

std::optional<CachedMsg> GetMsgFromCache(DnsCache& cache, std::string_view key) {
  auto e = cache.GetWithExpire(key);
  if (!e || !e->first) return std::nullopt;
  auto msg = e->first->Decode();
  if (!msg) return std::nullopt;  // our own packing, read back: not expected to fail
  return CachedMsg{std::make_shared<Message>(std::move(*msg)), e->second, e->first};
}

bool InPrefetchWindow(const CachedReply& entry, cache::WallClock::time_point expiry,
                      cache::WallClock::time_point now) {
  using std::chrono::milliseconds;
  // A tenth of the lifetime, in milliseconds: 100 per second of it.
  return entry.lifetime > 0 && expiry - now < milliseconds(int64_t{entry.lifetime} * 100);
}

void PutMsgToCache(DnsCache& cache, const dnsmsg::Question& q, const Message& msg) {
  PutMsgToCache(cache, q, msg, q.ToText());
}

void PutMsgToCache(DnsCache& cache, const dnsmsg::Question& q, const Message& msg, std::string_view key) {
  // ACME challenges change between attempts; a cached TXT would make a retried validation fail.
  if (q.qtype == dnsmsg::kTypeTXT) {
    std::string name = q.name.ToText();
    if (name.starts_with("_acme-challenge.")) {
      log::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", name);
      return;
    }
  }

  // OPT records are the hop's own and are not stored (the packed form leaves them out).
  uint32_t ttl = 0;
  if (msg.rcode == dnsmsg::kRcodeServerFailure) {
    ttl = kServfailCacheTtl;
  } else {
    bool any = false;
    for (const auto* section : {&msg.answer, &msg.ns, &msg.extra}) {
      for (const auto& rr : *section) {
        if (rr.type == dnsmsg::kTypeOPT) continue;
        ttl = any ? std::min(ttl, rr.ttl) : rr.ttl;
        any = true;
      }
    }
  }
  if (ttl == 0) return;
  auto entry = NewCacheEntry(msg, q, ttl);
  if (!entry) {
    log::Debugln("[DNS] dns cache ignored because the reply is too large for: {}", q.ToText());
    return;
  }
  const size_t bytes = entry->Bytes();
  cache.SetWithExpire(key, std::move(entry), cache::Now() + std::chrono::seconds(ttl), bytes);
}

uint32_t MinimalTtl(std::span<const RR> records) {
  if (records.empty()) return 0;
  uint32_t m = records.front().ttl;
  for (const auto& rr : records) m = std::min(m, rr.ttl);
  return m;
}

void UpdateTtl(std::span<RR> records, uint32_t remaining) {
  if (records.empty()) return;
  // Unsigned on purpose: when remaining exceeds the minimum the subtraction wraps and every
  // candidate below comes out larger than the record's own TTL, which is then kept.
  const uint32_t delta = MinimalTtl(records) - remaining;
  for (auto& rr : records) {
    const uint32_t ttl = rr.ttl - delta;
    if (ttl == 0) {
      rr.ttl = 1;
    } else if (ttl <= rr.ttl) {
      rr.ttl = ttl;
    }
  }
}

void UpdateMsgTtl(Message& msg, uint32_t remaining) {
  UpdateTtl(msg.answer, remaining);
  UpdateTtl(msg.ns, remaining);
  UpdateTtl(msg.extra, remaining);
}

void SetMsgTtl(Message& msg, uint32_t ttl) {
  for (auto& rr : msg.answer) rr.ttl = ttl;
  for (auto& rr : msg.ns) rr.ttl = ttl;
  for (auto& rr : msg.extra) {
    if (rr.type != dnsmsg::kTypeOPT) rr.ttl = ttl;
  }
}

bool IsIpRequest(const dnsmsg::Question& q) {
  return q.qclass == dnsmsg::kClassINET &&
         (q.qtype == dnsmsg::kTypeA || q.qtype == dnsmsg::kTypeAAAA || q.qtype == dnsmsg::kTypeCNAME);
}

std::string MsgToDomain(const Message& msg) {
  if (msg.question.empty()) return {};
  return msg.question.front().name.ToDomain();
}

}  // namespace ombrix::dns
