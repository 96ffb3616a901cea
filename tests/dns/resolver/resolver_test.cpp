/*
 * Tests the resolver's TTL helpers, the storage rules of PutMsgToCache and
 * Resolver::ExchangeContext against scripted FakeClients. The resolver cases cover joining
 * identical questions into one exchange, per-caller copies of a reply, TTL countdown on hits,
 * stale answers with one background refresh, a single background retry of a failed exchange,
 * callers that cancel while the work carries on, a byte-bounded cache and debug log lines. A fake
 * clock fixed at kS makes expiry arithmetic exact. A one-thread runtime with Drain orders the
 * coroutines, and RecordingCache counts Set calls so that WaitSets can wait for writes made in the
 * background.
 */
#include "dns/resolver/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <set>

#include "cache/cache.h"
#include "cache/clock.h"
#include "dns/resolver_fakes.h"
#include "log/log.h"

namespace ombrix::dns {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;
using dnsmsg::RR;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// A fixed wall-clock instant that fake clocks start from, so an entry's expiry minus kS is exactly
// the lifetime it was stored with.
constexpr auto kS = cache::WallClock::time_point(std::chrono::seconds(1'700'000'000));

std::vector<uint32_t> Ttls(const std::vector<RR>& rrs) {
  std::vector<uint32_t> out;
  for (const auto& rr : rrs) out.push_back(rr.ttl);
  return out;
}

// A-record list with one fixed name and address, differing only in the given TTLs.
std::vector<RR> WithTtls(std::initializer_list<uint32_t> ttls) {
  std::vector<RR> out;
  for (uint32_t t : ttls) out.push_back(A("x.example.", t, {1, 1, 1, 1}));
  return out;
}

// ---- TTL helpers ----

TEST(ResolverTtl, MinimalTtl) {
  // An empty list gives 0. The largest uint32 value is compared as an ordinary number, so 7 is the
  // minimum.
  EXPECT_EQ(MinimalTtl(WithTtls({})), 0u);
  EXPECT_EQ(MinimalTtl(WithTtls({300, 60, 900})), 60u);
  EXPECT_EQ(MinimalTtl(WithTtls({0xFFFFFFFF, 7})), 7u);
}

// Elapsed time is the minimum TTL minus remaining, computed unsigned, and each TTL is lowered by
// it with a floor of 1. With {300, 60} and remaining 40, 20 seconds have passed, giving {280, 40}.
// With remaining 0, 60 have passed and 60 - 60 = 0 becomes 1. When remaining exceeds the minimum
// (100 > 60), the TTLs come back unchanged.
TEST(ResolverTtl, UpdateTtlUnsignedRules) {
  struct Case {
    std::vector<uint32_t> in;
    uint32_t remaining;
    std::vector<uint32_t> want;
  } cases[] = {
      {{300, 60}, 40, {280, 40}},   // both lowered by the time that passed
      {{300, 60}, 0, {240, 1}},     // never down to 0
      {{300, 60}, 60, {300, 60}},   // nothing passed
      {{300, 60}, 100, {300, 60}},  // remaining above the minimum: the subtraction wraps, kept
      {{0xFFFFFFFF, 10}, 5, {0xFFFFFFFA, 5}},
      {{5}, 0, {1}},
  };
  for (const auto& c : cases) {
    std::vector<RR> rrs;
    for (uint32_t t : c.in) rrs.push_back(A("x.example.", t, {1, 1, 1, 1}));
    UpdateTtl(rrs, c.remaining);
    EXPECT_EQ(Ttls(rrs), c.want) << "remaining " << c.remaining;
  }
}

// Each section counts down from its own minimum. The answer minimum of 60 gives 280 and 40. The
// lone SOA at 1000 comes down to the remaining 40. The extra section's minimum of 50 gives 40 and
// 70.
TEST(ResolverTtl, UpdateMsgTtlUsesEachSectionsOwnMinimum) {
  auto q = Query("example.com.", dnsmsg::kTypeA);
  auto m = Reply(*q, dnsmsg::kRcodeSuccess, WithTtls({300, 60}), {SOA("example.com.", 1000)});
  m->extra = WithTtls({50, 80});
  UpdateMsgTtl(*m, 40);
  EXPECT_THAT(Ttls(m->answer), ElementsAre(280, 40));
  EXPECT_THAT(Ttls(m->ns), ElementsAre(40));
  EXPECT_THAT(Ttls(m->extra), ElementsAre(40, 70));
}

// The OPT pseudo-record uses its TTL field for EDNS flags, so SetMsgTtl must set every other
// record to 1 and leave that field as it was.
TEST(ResolverTtl, SetMsgTtlLeavesOptAlone) {
  auto q = Query("example.com.", dnsmsg::kTypeA);
  auto m = Reply(*q, dnsmsg::kRcodeSuccess, WithTtls({300}), {SOA("example.com.", 1000)});
  m->extra = WithTtls({50});
  m->extra.push_back(dnsmsg::NewOpt(1232, true));
  const uint32_t opt_ttl = m->extra.back().ttl;
  SetMsgTtl(*m, 1);
  EXPECT_THAT(Ttls(m->answer), ElementsAre(1));
  EXPECT_THAT(Ttls(m->ns), ElementsAre(1));
  EXPECT_EQ(m->extra[0].ttl, 1u);
  EXPECT_EQ(m->extra[1].ttl, opt_ttl);
}

// CNAME counts as an address question along with A and AAAA, but only in class INET. MsgToDomain
// drops the trailing dot and keeps letter case. The root name and a message with no question both
// give an empty string.
TEST(ResolverHelpers, IsIpRequestAndMsgToDomain) {
  EXPECT_TRUE(IsIpRequest({N("a."), dnsmsg::kTypeA, dnsmsg::kClassINET}));
  EXPECT_TRUE(IsIpRequest({N("a."), dnsmsg::kTypeAAAA, dnsmsg::kClassINET}));
  EXPECT_TRUE(IsIpRequest({N("a."), dnsmsg::kTypeCNAME, dnsmsg::kClassINET}));
  EXPECT_FALSE(IsIpRequest({N("a."), dnsmsg::kTypeTXT, dnsmsg::kClassINET}));
  EXPECT_FALSE(IsIpRequest({N("a."), dnsmsg::kTypeA, dnsmsg::kClassCHAOS}));

  EXPECT_EQ(MsgToDomain(*Query("Www.Example.COM.", dnsmsg::kTypeA)), "Www.Example.COM");
  EXPECT_EQ(MsgToDomain(*Query(".", dnsmsg::kTypeNS)), "");
  EXPECT_EQ(MsgToDomain(dnsmsg::Message{}), "");
}

// ---- PutMsgToCache ----

class PutMsgToCache : public ::testing::Test {
 protected:
  // The clock stays at kS for the whole fixture, so Stored can subtract kS from the expiry to get
  // the lifetime in whole seconds.
  cache::ScopedFakeClock clock_{kS};
  std::shared_ptr<DnsCache> cache_ = cache::NewLruExpiringCache<CacheEntryPtr>(cache::WithSize(16));

  // The lifetime the reply was stored with, or nothing when it was not stored.
  std::optional<int64_t> Stored(const dnsmsg::Message& reply) {
    // Stores, then reads back by the question's text key. std::nullopt means PutMsgToCache chose
    // not to store the reply.
    dns::PutMsgToCache(*cache_, reply.question[0], reply);
    auto e = cache_->GetWithExpire(reply.question[0].ToText());
    if (!e) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(e->second - kS).count();
  }
};

// A success reply lives for its smallest TTL, 60 here. SERVFAIL lives for 5 seconds. NXDOMAIN with
// a SOA lives for the SOA's 900. A reply with no records, NXDOMAIN without a SOA, and any record
// with TTL 0 are not stored.
TEST_F(PutMsgToCache, LifetimeRules) {
  auto a = Query("a.example.", dnsmsg::kTypeA);
  EXPECT_EQ(Stored(*Reply(*a, dnsmsg::kRcodeSuccess, WithTtls({300, 60}))), 60);
  EXPECT_EQ(Stored(*Reply(*Query("servfail.example.", dnsmsg::kTypeA), dnsmsg::kRcodeServerFailure)), 5);
  EXPECT_EQ(Stored(*Reply(*Query("nx.example.", dnsmsg::kTypeA), dnsmsg::kRcodeNameError, {},
                          {SOA("example.", 900)})),
            900);
  // No records at all, and a record of TTL 0: never stored.
  EXPECT_EQ(Stored(*Reply(*Query("empty.example.", dnsmsg::kTypeA), dnsmsg::kRcodeSuccess)), std::nullopt);
  EXPECT_EQ(Stored(*Reply(*Query("nx2.example.", dnsmsg::kTypeA), dnsmsg::kRcodeNameError)), std::nullopt);
  EXPECT_EQ(
      Stored(*Reply(*Query("zero.example.", dnsmsg::kTypeA), dnsmsg::kRcodeSuccess, WithTtls({300, 0}))),
      std::nullopt);
}

// The OPT record has TTL 0 but does not pull the lifetime down to 0. Changing the caller's reply
// after storing it does not reach the cache, and the stored copy has no OPT.
TEST_F(PutMsgToCache, StoresAPrivateCopyWithoutOpt) {
  auto q = Query("a.example.", dnsmsg::kTypeA);
  auto reply = Reply(*q, dnsmsg::kRcodeSuccess, WithTtls({300}));
  reply->extra.push_back(dnsmsg::NewOpt(1232, false));  // TTL 0, must not count as a record
  EXPECT_EQ(Stored(*reply), 300);
  reply->answer[0].ttl = 7;
  auto e = cache_->GetWithExpire(q->question[0].ToText());
  ASSERT_TRUE(e);
  auto stored = e->first->Decode();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->extra.empty());
  EXPECT_EQ(stored->answer[0].ttl, 300u);
}

// The entry is the packed reply only; read back it is the reply as it came (flags included), but
// for the ID and the OPT record, which belong to each hop.
TEST_F(PutMsgToCache, StoredPackedAndReadBackWhole) {
  // The stored lifetime is the minimum across sections with OPT skipped: the SOA's 900 and the
  // extra TXT's 600 give 600. Read back, the message matches the original in every flag, with the
  // ID set to 0 and the OPT gone.
  auto q = Query("b.example.", dnsmsg::kTypeMX);
  auto reply = Reply(*q, dnsmsg::kRcodeNameError, {}, {SOA("example.", 900)});
  reply->id = 0x5151;
  reply->recursion_available = true;
  reply->authenticated_data = true;
  reply->checking_disabled = true;
  reply->recursion_desired = false;
  reply->extra = {TXT("t.example.", 600, "extra")};
  reply->extra.push_back(dnsmsg::NewOpt(1232, true));
  ASSERT_EQ(Stored(*reply), 600);
  auto hit = GetMsgFromCache(*cache_, q->question[0]);
  ASSERT_TRUE(hit);
  dnsmsg::Message want = *reply;
  want.id = 0;
  want.extra.pop_back();
  EXPECT_EQ(*hit->msg, want);
  // What the cache counts: the packed bytes and TTL places, the key and the bookkeeping.
  auto e = cache_->GetWithExpire(q->question[0].ToText());
  const std::string key = q->question[0].ToText();
  // The entry's byte count covers at least its wire bytes plus the CachedReply struct. The cache's
  // total also counts the key and more bookkeeping, and still stays under 1 KiB for this small
  // reply.
  EXPECT_GE(e->first->Bytes(), e->first->packed.wire.size() + sizeof(CachedReply));
  EXPECT_GT(static_cast<size_t>(cache_->Bytes()), e->first->Bytes() + key.size());
  EXPECT_LT(cache_->Bytes(), 1024);
}

// A reply the cache cannot keep as one packed message: the upstream compressed the names inside
// SRV data, which the packer writes whole, so it arrived in 10 KB but would take about 82 KB.
TEST_F(PutMsgToCache, ReplyThatPacksLargerThanOneMessageIsNotStored) {
  auto q = Query("_sip._udp.example.", dnsmsg::kTypeSRV);
  std::string label(63, 'x');
  // Each SRV target is 3×63 + 61 bytes of labels, about 254 bytes, written out in full for all 300
  // records.
  const std::string target = label + "." + label + "." + label + "." + std::string(61, 'y') + ".";
  std::vector<RR> srvs;
  for (int i = 0; i < 300; ++i) {
    srvs.push_back(RR{N("_sip._udp.example."), dnsmsg::kTypeSRV, dnsmsg::kClassINET, 300,
                      dnsmsg::rdata::SRV{static_cast<uint16_t>(i), 0, 5060, N(target)}});
  }
  auto reply = Reply(*q, dnsmsg::kRcodeSuccess, srvs);
  // About 82 KB packed, beyond kMaxCachedReplySize, so the reply is refused outright rather than
  // stored in part. At 150 records it fits and is stored for its TTL of 300.
  EXPECT_GT(reply->Len(), kMaxCachedReplySize);
  EXPECT_EQ(Stored(*reply), std::nullopt);
  // Half as many fit.
  reply->answer.resize(150);
  EXPECT_EQ(Stored(*reply), 300);
}

TEST_F(PutMsgToCache, AcmeChallengeTXTIsNeverStored) {
  // A TXT question whose name starts with the exact lowercase _acme-challenge prefix is not
  // stored. An A question for that name is stored, and so is TXT when the prefix differs in case.
  auto txt = Query("_acme-challenge.example.com.", dnsmsg::kTypeTXT);
  EXPECT_EQ(Stored(*Reply(*txt, dnsmsg::kRcodeSuccess, {TXT("_acme-challenge.example.com.", 300, "token")})),
            std::nullopt);
  // Only TXT, and only that exact prefix (letter case counts).
  auto a = Query("_acme-challenge.example.com.", dnsmsg::kTypeA);
  EXPECT_EQ(Stored(*Reply(*a, dnsmsg::kRcodeSuccess, WithTtls({300}))), 300);
  auto upper = Query("_ACME-challenge.example.com.", dnsmsg::kTypeTXT);
  EXPECT_EQ(Stored(*Reply(*upper, dnsmsg::kRcodeSuccess, {TXT("_ACME-challenge.example.com.", 300, "t")})),
            300);
}

// ---- the resolver with scripted upstreams ----

class ResolverTest : public ::testing::Test {
 protected:
  // One thread, so that Drain() can tell when queued work has had its turn.
  async::Runtime rt_{1};
  // The runtime's only executor. Every exchange and every Drain runs here, which keeps the order
  // of coroutine steps under the test's control.
  asio::any_io_executor ex_ = rt_.At(0);
  // Wraps an LRU of 4096 entries and counts Set calls, so tests can wait for writes made by
  // background refreshes and retries.
  std::shared_ptr<RecordingCache> cache_ =
      std::make_shared<RecordingCache>(cache::NewLruExpiringCache<CacheEntryPtr>(cache::WithSize(4096)));

  // Resolvers made by one test share cache_ through this fixture, so Sets and WaitSets see all
  // their writes.
  std::shared_ptr<Resolver> Make(ClientGroup main, ClientGroup fallback = {}) {
    auto r = std::make_shared<Resolver>();
    r->main = std::move(main);
    r->fallback = std::move(fallback);
    r->cache = cache_;
    return r;
  }
  MsgResult Ask(const std::shared_ptr<Resolver>& r, ConstMsgPtr q, async::Context ctx = {}) {
    return RunOn(ex_, r->ExchangeContext(ctx, std::move(q)));
  }
};

TEST_F(ResolverTest, NoQuestionIsAnError) {
  auto up = std::make_shared<FakeClient>("fake://up", AnswerA({1, 2, 3, 4}));
  auto r = Make({up});
  auto res = Ask(r, std::make_shared<dnsmsg::Message>());
  EXPECT_EQ(res.err.Text(), "should have one question at least");
  EXPECT_EQ(up->Calls(), 0);
}

// The gate holds the upstream back. Draining after both spawns lets the second caller join the
// first one's exchange before the gate fires. Each caller then receives its own message: editing
// r1's copy changes neither r2's copy nor the cached entry, which a third ask confirms without
// another upstream call.
TEST_F(ResolverTest, ConcurrentIdenticalQuestionsShareOneExchangeAndGetOwnCopies) {
  async::Event gate;
  auto up = std::make_shared<FakeClient>(
      "fake://up", [gate](int, async::Context ctx, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (!co_await Await(ctx, gate)) co_return MsgResult{nullptr, ctx.Err()};
        co_return MsgResult{Reply(*q, 0, {A("a.example.", 60, {1, 2, 3, 4})}), {}};
      });
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::kTypeA);
  auto f1 = asio::co_spawn(ex_, r->ExchangeContext({}, q), asio::use_future);
  auto f2 = asio::co_spawn(ex_, r->ExchangeContext({}, q), asio::use_future);
  Drain(ex_);  // both callers are waiting on the one exchange
  gate.Fire();
  auto r1 = f1.get();
  auto r2 = f2.get();
  ASSERT_FALSE(r1.err) << r1.err.Text();
  ASSERT_FALSE(r2.err) << r2.err.Text();
  EXPECT_EQ(up->Calls(), 1);
  EXPECT_EQ(*r1.msg, *r2.msg);
  EXPECT_NE(r1.msg.get(), r2.msg.get());
  r1.msg->answer[0].ttl = 9;
  r1.msg->answer.push_back(A("a.example.", 60, {9, 9, 9, 9}));
  EXPECT_EQ(r2.msg->answer.size(), 1u);
  EXPECT_EQ(r2.msg->answer[0].ttl, 60u);
  // The cached copy is untouched too.
  auto again = Ask(r, q);
  EXPECT_EQ(again.msg->answer.size(), 1u);
  EXPECT_EQ(up->Calls(), 1);
}

// After 20 s the answer's minimum of 60 has 40 left, giving 280 and 40. The SOA counts from its
// own 1000, so it also shows the 40 remaining. At exactly kS + 60 s the remaining time is 0, which
// shows as 240 and 1 rather than a miss.
TEST_F(ResolverTest, CacheHitLowersTtlsByTheTimeThatPassed) {
  cache::ScopedFakeClock clock{kS};
  auto up = std::make_shared<FakeClient>("fake://up", Answer([](const dnsmsg::Message& q) {
                                           return Reply(q, 0, WithTtls({300, 60}), {SOA("example.", 1000)});
                                         }));
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::kTypeA);
  auto first = Ask(r, q);
  ASSERT_FALSE(first.err);
  EXPECT_THAT(Ttls(first.msg->answer), ElementsAre(300, 60));

  clock.Advance(20s);
  auto hit = Ask(r, q);
  ASSERT_FALSE(hit.err);
  EXPECT_THAT(Ttls(hit.msg->answer), ElementsAre(280, 40));
  EXPECT_THAT(Ttls(hit.msg->ns), ElementsAre(40));
  EXPECT_EQ(up->Calls(), 1);

  // At the expiry second itself the entry is still fresh: nothing reaches 0.
  clock.Set(kS + 60s);
  auto edge = Ask(r, q);
  EXPECT_THAT(Ttls(edge.msg->answer), ElementsAre(240, 1));
  EXPECT_EQ(up->Calls(), 1);
}

// The first call returns TTLs {300, 60}, and later calls return one A record with TTL 100.
TEST_F(ResolverTest, StaleHitIsAnsweredWithTtl1AndRefreshedOnce) {
  cache::ScopedFakeClock clock{kS};
  auto up = std::make_shared<FakeClient>(
      "fake://up", [](int call, async::Context, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (call == 1) co_return MsgResult{Reply(*q, 0, WithTtls({300, 60})), {}};
        co_return MsgResult{Reply(*q, 0, {A("a.example.", 100, {5, 6, 7, 8})}), {}};
      });
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::kTypeA);
  ASSERT_FALSE(Ask(r, q).err);
  // Waits until the first reply is stored before moving the clock; otherwise the next ask could
  // miss the cache.
  ASSERT_TRUE(cache_->WaitSets(1));

  clock.Set(kS + 61s);
  auto stale = Ask(r, q);
  ASSERT_FALSE(stale.err);
  EXPECT_THAT(Ttls(stale.msg->answer), ElementsAre(1, 1));
  ASSERT_TRUE(cache_->WaitSets(2));  // the background refresh stored the fresh reply
  EXPECT_EQ(up->Calls(), 2);

  auto fresh = Ask(r, q);
  ASSERT_FALSE(fresh.err);
  ASSERT_EQ(fresh.msg->answer.size(), 1u);
  EXPECT_EQ(std::get<dnsmsg::rdata::A>(fresh.msg->answer[0].data).addr, (std::array<uint8_t, 4>{5, 6, 7, 8}));
  EXPECT_EQ(fresh.msg->answer[0].ttl, 100u);
  EXPECT_EQ(up->Calls(), 2);
}

// Only calls after the first wait at the gate, so the refresh started by the first stale hit stays
// in flight. The other 19 stale hits join it instead of starting their own, and each of the 20
// answers carries TTL 1.
TEST_F(ResolverTest, BurstOfStaleHitsCausesOneRefresh) {
  cache::ScopedFakeClock clock{kS};
  async::Event gate;
  auto up = std::make_shared<FakeClient>(
      "fake://up", [gate](int call, async::Context ctx, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (call > 1 && !co_await Await(ctx, gate)) co_return MsgResult{nullptr, ctx.Err()};
        co_return MsgResult{Reply(*q, 0, WithTtls({60})), {}};
      });
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::kTypeA);
  ASSERT_FALSE(Ask(r, q).err);
  clock.Set(kS + 120s);
  for (int i = 0; i < 20; ++i) {
    auto stale = Ask(r, q);
    ASSERT_FALSE(stale.err);
    EXPECT_EQ(stale.msg->answer[0].ttl, 1u);
  }
  // Lets every queued hit reach the in-flight refresh before the gate opens. The second drain lets
  // any extra refresh show up in the call count.
  Drain(ex_);
  gate.Fire();
  ASSERT_TRUE(cache_->WaitSets(2));
  Drain(ex_);
  EXPECT_EQ(up->Calls(), 2);
}

TEST_F(ResolverTest, NxdomainWithSoaIsCachedForTheSoaTtl) {
  cache::ScopedFakeClock clock{kS};
  auto up =
      std::make_shared<FakeClient>("fake://up", Answer([](const dnsmsg::Message& q) {
                                     return Reply(q, dnsmsg::kRcodeNameError, {}, {SOA("example.", 900)});
                                   }));
  auto r = Make({up});
  auto q = Query("nx.example.", dnsmsg::kTypeA);
  EXPECT_EQ(Ask(r, q).msg->rcode, dnsmsg::kRcodeNameError);
  // With 1 second left of the SOA's 900, the hit's SOA TTL reads 1 and the entry's expiry is
  // exactly kS + 900 s.
  clock.Advance(899s);
  auto hit = Ask(r, q);
  EXPECT_EQ(hit.msg->rcode, dnsmsg::kRcodeNameError);
  EXPECT_EQ(hit.msg->ns[0].ttl, 1u);
  EXPECT_EQ(up->Calls(), 1);
  auto e = cache_->GetWithExpire(q->question[0].ToText());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->second, kS + 900s);
}

// An A reply with no records and an ACME TXT reply are never stored, so each pair of asks makes
// two upstream calls and the cache sees no Set at all.
TEST_F(ResolverTest, RepliesThatAreNotCachedGoUpstreamEveryTime) {
  auto up = std::make_shared<FakeClient>("fake://up", Answer([](const dnsmsg::Message& q) {
                                           if (q.question[0].qtype == dnsmsg::kTypeTXT) {
                                             return Reply(q, 0, {TXT(q.question[0].name.ToText(), 300, "v")});
                                           }
                                           return Reply(q, dnsmsg::kRcodeSuccess);  // no records
                                         }));
  auto r = Make({up});
  for (auto q :
       {Query("empty.example.", dnsmsg::kTypeA), Query("_acme-challenge.example.com.", dnsmsg::kTypeTXT)}) {
    const int before = up->Calls();
    ASSERT_FALSE(Ask(r, q).err);
    ASSERT_FALSE(Ask(r, q).err);
    EXPECT_EQ(up->Calls(), before + 2) << q->question[0].ToText();
  }
  EXPECT_EQ(cache_->Sets(), 0);
}

// Cache keys keep letter case, so example.com and Example.COM each go upstream once, and only a
// repeat of the exact spelling is a hit.
TEST_F(ResolverTest, NamesDifferingInCaseAreDifferentKeys) {
  auto up = std::make_shared<FakeClient>("fake://up", Answer([](const dnsmsg::Message& q) {
                                           return Reply(
                                               q, 0,
                                               {dnsmsg::RR{q.question[0].name, dnsmsg::kTypeAAAA,
                                                           dnsmsg::kClassINET, 60, dnsmsg::rdata::AAAA{}}});
                                         }));
  auto r = Make({up});
  ASSERT_FALSE(Ask(r, Query("example.com.", dnsmsg::kTypeAAAA)).err);
  ASSERT_FALSE(Ask(r, Query("Example.COM.", dnsmsg::kTypeAAAA)).err);
  EXPECT_EQ(up->Calls(), 2);
  ASSERT_FALSE(Ask(r, Query("Example.COM.", dnsmsg::kTypeAAAA)).err);
  EXPECT_EQ(up->Calls(), 2);
}

// The caller gets the first failure at once, with the "all DNS requests failed" prefix. A retry
// then runs in the background and stores a reply, so the next ask is served from cache without a
// third call.
TEST_F(ResolverTest, OwnFailureIsRetriedOnceInTheBackground) {
  auto up = std::make_shared<FakeClient>(
      "fake://up", [](int call, async::Context, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (call == 1) co_return MsgResult{nullptr, Error::New("connection refused")};
        co_return MsgResult{Reply(*q, 0, WithTtls({60})), {}};
      });
  auto r = Make({up});
  auto q = Query("txt.example.", dnsmsg::kTypeTXT);
  auto res = Ask(r, q);
  EXPECT_EQ(res.err.Text(), "all DNS requests failed, first error: connection refused");
  EXPECT_EQ(res.msg, nullptr);
  ASSERT_TRUE(cache_->WaitSets(1));  // the retry filled the cache
  auto hit = Ask(r, q);
  ASSERT_FALSE(hit.err);
  EXPECT_EQ(up->Calls(), 2);
}

TEST_F(ResolverTest, RetriedFailureIsNotRetriedAgain) {
  std::promise<void> second;
  auto up = std::make_shared<FakeClient>("fake://up",
                                         [](int, async::Context, ConstMsgPtr) -> asio::awaitable<MsgResult> {
                                           co_return MsgResult{nullptr, Error::New("connection refused")};
                                         });
  // The future becomes ready when the second call starts, marking the retry.
  auto second_call = up->OnCall(2);
  auto r = Make({up});
  EXPECT_TRUE(Ask(r, Query("a.example.", dnsmsg::kTypeTXT)).err);
  ASSERT_EQ(second_call.wait_for(5s), std::future_status::ready);
  // Gives queued work ten turns to show that the retry's own failure starts no further call.
  Drain(ex_, 10);
  EXPECT_EQ(up->Calls(), 2);
}

// A deadline error triggers both the background retry and a refresh. The gate holds call 2 so that
// the refresh joins the retry's exchange: two calls in all, and the stored reply then serves the
// next ask.
TEST_F(ResolverTest, DeadlineErrorRetryAndRefreshShareOneExchange) {
  async::Event gate;
  auto up = std::make_shared<FakeClient>(
      "fake://up", [gate](int call, async::Context ctx, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (call == 1) co_return MsgResult{nullptr, async::DeadlineExceeded()};
        if (!co_await Await(ctx, gate)) co_return MsgResult{nullptr, ctx.Err()};
        co_return MsgResult{Reply(*q, 0, WithTtls({60})), {}};
      });
  auto second_call = up->OnCall(2);
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::kTypeA);
  auto res = Ask(r, q);
  EXPECT_EQ(res.err.Text(), "all DNS requests failed, first error: context deadline exceeded");
  EXPECT_TRUE(res.err.Is(async::DeadlineExceeded()));
  ASSERT_EQ(second_call.wait_for(5s), std::future_status::ready);
  Drain(ex_);  // the refresh has joined the retry's exchange by now
  gate.Fire();
  ASSERT_TRUE(cache_->WaitSets(1));
  Drain(ex_);
  EXPECT_EQ(up->Calls(), 2);
  EXPECT_FALSE(Ask(r, q).err);
  EXPECT_EQ(up->Calls(), 2);
}

// Both callers get the deadline error from call 1 once the first event fires. The second event
// holds call 2 so that the other refresh can join it, and ten turns of draining confirm no third
// call.
TEST_F(ResolverTest, SharedDeadlineErrorIsNotRetriedButRefreshed) {
  // Two callers share a failed exchange: neither retries (the failure was shared), but the
  // deadline error makes each start a refresh, and those two refreshes share one exchange.
  async::Event first;
  async::Event second;
  auto up = std::make_shared<FakeClient>(
      "fake://up",
      [first, second](int call, async::Context ctx, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (call == 1) {
          co_await Await(ctx, first);
          co_return MsgResult{nullptr, async::DeadlineExceeded()};
        }
        if (!co_await Await(ctx, second)) co_return MsgResult{nullptr, ctx.Err()};
        co_return MsgResult{Reply(*q, 0, WithTtls({60})), {}};
      });
  auto second_call = up->OnCall(2);
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::kTypeA);
  auto f1 = asio::co_spawn(ex_, r->ExchangeContext({}, q), asio::use_future);
  auto f2 = asio::co_spawn(ex_, r->ExchangeContext({}, q), asio::use_future);
  Drain(ex_);
  first.Fire();
  EXPECT_TRUE(f1.get().err.Is(async::DeadlineExceeded()));
  EXPECT_TRUE(f2.get().err.Is(async::DeadlineExceeded()));
  // A refresh is in flight (nothing else could ask a second time); the other one joins it.
  ASSERT_EQ(second_call.wait_for(5s), std::future_status::ready);
  Drain(ex_);
  second.Fire();
  ASSERT_TRUE(cache_->WaitSets(1));
  Drain(ex_, 10);
  EXPECT_EQ(up->Calls(), 2);
}

// The caller cancels while the upstream is held. It gets "context canceled" and no message, but
// the shared exchange is not cancelled. After the gate fires, its reply is stored, and the next
// ask is a hit after a single upstream call.
TEST_F(ResolverTest, CallerWhoseContextEndsGetsItsErrorWhileTheWorkCarriesOn) {
  async::Event gate;
  auto up = std::make_shared<FakeClient>(
      "fake://up", [gate](int, async::Context ctx, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (!co_await Await(ctx, gate)) co_return MsgResult{nullptr, ctx.Err()};
        co_return MsgResult{Reply(*q, 0, WithTtls({60})), {}};
      });
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::kTypeA);
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  auto f = asio::co_spawn(ex_, r->ExchangeContext(ctx, q), asio::use_future);
  Drain(ex_);
  cancel();
  auto res = f.get();
  EXPECT_EQ(res.err.Text(), "context canceled");
  EXPECT_EQ(res.msg, nullptr);
  Drain(ex_);
  gate.Fire();
  ASSERT_TRUE(cache_->WaitSets(1));  // the shared work finished and was stored
  Drain(ex_);
  EXPECT_EQ(up->Calls(), 1);  // the refresh joined it instead of asking again
  EXPECT_FALSE(Ask(r, q).err);
  EXPECT_EQ(up->Calls(), 1);
}

// Replies as large as one message can be, for 1500 names, into a cache of 2 MiB: what the cache
// counts never passes its capacity, the newest answers are served from it and the oldest are gone.
TEST_F(ResolverTest, CacheStaysWithinItsBytes) {
  // A 2 MiB byte cap well below the 4096-entry limit, so bytes decide eviction. Each reply of
  // about 62 KB means about 33 entries fit. The total stays within the cap after every write and
  // ends within 70 KB of it, about one entry's size.
  constexpr int64_t kCap = 2 << 20;
  auto bounded = std::make_shared<RecordingCache>(
      cache::NewLruExpiringCache<CacheEntryPtr>(cache::WithSize(4096), cache::WithMaxBytes(kCap)));
  auto up = std::make_shared<FakeClient>(
      "fake://up", Answer([](const dnsmsg::Message& q) {
        // 230 TXT records of 255 bytes under the question's name: about 62 KB packed.
        std::vector<RR> txt;
        for (int i = 0; i < 230; ++i)
          txt.push_back(TXT(q.question[0].name.ToText(), 300, std::string(255, 'a' + i % 26)));
        return Reply(q, dnsmsg::kRcodeSuccess, std::move(txt));
      }));
  auto r = Make({up});
  r->cache = bounded;
  constexpr int kNames = 1500;
  for (int i = 0; i < kNames; ++i) {
    auto res = Ask(r, Query("n" + std::to_string(i) + ".big.example.", dnsmsg::kTypeTXT));
    ASSERT_FALSE(res.err) << res.err.Text();
    ASSERT_LE(bounded->Bytes(), kCap) << i;
  }
  EXPECT_EQ(bounded->Sets(), kNames);
  EXPECT_GT(bounded->Bytes(), kCap - 70 * 1024);
  // About 33 fit: the last ones are hits, the first ones went upstream again.
  Ask(r, Query("n" + std::to_string(kNames - 1) + ".big.example.", dnsmsg::kTypeTXT));
  // The newest name is a hit, so the count stays at kNames. n0 was evicted long ago, so asking for
  // it costs one more call.
  EXPECT_EQ(up->Calls(), kNames);
  Ask(r, Query("n0.big.example.", dnsmsg::kTypeTXT));
  EXPECT_EQ(up->Calls(), kNames + 1);
}

TEST_F(ResolverTest, DebugLinesForCacheHitsAndAcmeChallenges) {
  // Subscribes before any ask so that every debug event the exchanges emit is kept, up to 1000 of
  // them.
  auto sub = log::Events().Subscribe(1000);
  cache::ScopedFakeClock clock{kS};
  auto up = std::make_shared<FakeClient>("fake://up", Answer([](const dnsmsg::Message& q) {
                                           const auto& name = q.question[0].name;
                                           if (q.question[0].qtype == dnsmsg::kTypeTXT) {
                                             return Reply(q, 0, {TXT(name.ToText(), 300, "token")});
                                           }
                                           return Reply(q, 0, {A(name.ToText(), 60, {1, 2, 3, 4})});
                                         }));
  auto r = Make({up});
  ASSERT_FALSE(Ask(r, Query("a.example.", dnsmsg::kTypeA)).err);
  ASSERT_FALSE(Ask(r, Query("a.example.", dnsmsg::kTypeA)).err);
  ASSERT_FALSE(Ask(r, Query("_acme-challenge.example.com.", dnsmsg::kTypeTXT)).err);
  log::Events().UnSubscribe(sub);

  std::vector<std::string> debug;
  while (auto e = sub->Next()) {
    if (e->log_level == log::LogLevel::kDebug) debug.push_back(e->payload);
  }
  // A hit logs the name without its trailing dot, the addresses, the type and a wall-clock expiry.
  // The ACME line keeps the dot.
  EXPECT_THAT(debug,
              Contains(MatchesRegex(R"(\[DNS\] cache hit a\.example --> \[1\.2\.3\.4\] A, )"
                                    R"(expire at [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})")));
  EXPECT_THAT(
      debug, Contains("[DNS] dns cache ignored because of acme challenge for: _acme-challenge.example.com."));
}

// 1,000 identical questions at once on several threads: one upstream exchange.
TEST(ResolverConcurrency, ThousandIdenticalQuestionsOneUpstreamExchange) {
  // Four threads, so callers really run in parallel instead of taking turns on one executor.
  async::Runtime rt(4);
  async::Event gate;
  auto up = std::make_shared<FakeClient>(
      "fake://up", [gate](int, async::Context ctx, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (!co_await Await(ctx, gate)) co_return MsgResult{nullptr, ctx.Err()};
        co_return MsgResult{Reply(*q, 0, {A("burst.example.", 60, {1, 2, 3, 4})}), {}};
      });
  auto r = std::make_shared<Resolver>();
  r->main = {up};
  r->cache = cache::NewLruExpiringCache<CacheEntryPtr>(cache::WithSize(4096));
  auto q = Query("burst.example.", dnsmsg::kTypeA);

  constexpr int kCallers = 1000;
  std::latch started(kCallers);
  std::latch done(kCallers);
  std::mutex mu;
  std::vector<MsgResult> results;
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        rt.Next(),
        [&, r]() -> asio::awaitable<void> {
          // Counted before the exchange starts. Once the latch reaches zero, every caller is
          // running, and most are queued on the exchange held at the gate.
          started.count_down();
          auto res = co_await r->ExchangeContext({}, q);
          {
            std::lock_guard lk(mu);
            results.push_back(std::move(res));
          }
          done.count_down();
        },
        asio::detached);
  }
  // Release the upstream only when every caller has started, so most of them join in flight.
  started.wait();
  gate.Fire();
  done.wait();
  std::set<const dnsmsg::Message*> distinct;
  for (const auto& res : results) {
    ASSERT_FALSE(res.err) << res.err.Text();
    ASSERT_EQ(res.msg->answer.size(), 1u);
    distinct.insert(res.msg.get());
  }
  // All 1000 answers come from one upstream call, yet every caller holds a different message
  // object.
  EXPECT_EQ(distinct.size(), size_t{kCallers});  // every caller holds its own message
  EXPECT_EQ(up->Calls(), 1);
}

}  // namespace
}  // namespace ombrix::dns
