#include "dns/resolver/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <set>

#include "common/cache.h"
#include "common/clock.h"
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

constexpr auto kS = common::WallClock::time_point(std::chrono::seconds(1'700'000'000));

std::vector<uint32_t> TTLs(const std::vector<RR>& rrs) {
  std::vector<uint32_t> out;
  for (const auto& rr : rrs) out.push_back(rr.ttl);
  return out;
}

std::vector<RR> WithTTLs(std::initializer_list<uint32_t> ttls) {
  std::vector<RR> out;
  for (uint32_t t : ttls) out.push_back(A("x.example.", t, {1, 1, 1, 1}));
  return out;
}

// ---- TTL helpers ----

TEST(ResolverTTL, MinimalTTL) {
  EXPECT_EQ(minimalTTL(WithTTLs({})), 0u);
  EXPECT_EQ(minimalTTL(WithTTLs({300, 60, 900})), 60u);
  EXPECT_EQ(minimalTTL(WithTTLs({0xFFFFFFFF, 7})), 7u);
}

TEST(ResolverTTL, UpdateTTLUnsignedRules) {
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
    updateTTL(rrs, c.remaining);
    EXPECT_EQ(TTLs(rrs), c.want) << "remaining " << c.remaining;
  }
}

TEST(ResolverTTL, UpdateMsgTTLUsesEachSectionsOwnMinimum) {
  auto q = Query("example.com.", dnsmsg::TypeA);
  auto m = Reply(*q, dnsmsg::RcodeSuccess, WithTTLs({300, 60}), {SOA("example.com.", 1000)});
  m->extra = WithTTLs({50, 80});
  updateMsgTTL(*m, 40);
  EXPECT_THAT(TTLs(m->answer), ElementsAre(280, 40));
  EXPECT_THAT(TTLs(m->ns), ElementsAre(40));
  EXPECT_THAT(TTLs(m->extra), ElementsAre(40, 70));
}

TEST(ResolverTTL, SetMsgTTLLeavesOPTAlone) {
  auto q = Query("example.com.", dnsmsg::TypeA);
  auto m = Reply(*q, dnsmsg::RcodeSuccess, WithTTLs({300}), {SOA("example.com.", 1000)});
  m->extra = WithTTLs({50});
  m->extra.push_back(dnsmsg::NewOPT(1232, true));
  const uint32_t optTTL = m->extra.back().ttl;
  setMsgTTL(*m, 1);
  EXPECT_THAT(TTLs(m->answer), ElementsAre(1));
  EXPECT_THAT(TTLs(m->ns), ElementsAre(1));
  EXPECT_EQ(m->extra[0].ttl, 1u);
  EXPECT_EQ(m->extra[1].ttl, optTTL);
}

TEST(ResolverHelpers, IsIPRequestAndMsgToDomain) {
  EXPECT_TRUE(isIPRequest({N("a."), dnsmsg::TypeA, dnsmsg::ClassINET}));
  EXPECT_TRUE(isIPRequest({N("a."), dnsmsg::TypeAAAA, dnsmsg::ClassINET}));
  EXPECT_TRUE(isIPRequest({N("a."), dnsmsg::TypeCNAME, dnsmsg::ClassINET}));
  EXPECT_FALSE(isIPRequest({N("a."), dnsmsg::TypeTXT, dnsmsg::ClassINET}));
  EXPECT_FALSE(isIPRequest({N("a."), dnsmsg::TypeA, dnsmsg::ClassCHAOS}));

  EXPECT_EQ(msgToDomain(*Query("Www.Example.COM.", dnsmsg::TypeA)), "Www.Example.COM");
  EXPECT_EQ(msgToDomain(*Query(".", dnsmsg::TypeNS)), "");
  EXPECT_EQ(msgToDomain(dnsmsg::Message{}), "");
}

// ---- putMsgToCache ----

class PutMsgToCache : public ::testing::Test {
 protected:
  common::ScopedFakeClock clock{kS};
  std::shared_ptr<DnsCache> cache = common::NewLruExpiringCache<ConstMsgPtr>(common::WithSize(16));

  // The lifetime the reply was stored with, or nothing when it was not stored.
  std::optional<int64_t> Stored(const dnsmsg::Message& reply) {
    putMsgToCache(*cache, reply.question[0], reply);
    auto e = cache->GetWithExpire(reply.question[0].ToText());
    if (!e) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(e->second - kS).count();
  }
};

TEST_F(PutMsgToCache, LifetimeRules) {
  auto a = Query("a.example.", dnsmsg::TypeA);
  EXPECT_EQ(Stored(*Reply(*a, dnsmsg::RcodeSuccess, WithTTLs({300, 60}))), 60);
  EXPECT_EQ(Stored(*Reply(*Query("servfail.example.", dnsmsg::TypeA), dnsmsg::RcodeServerFailure)), 5);
  EXPECT_EQ(Stored(*Reply(*Query("nx.example.", dnsmsg::TypeA), dnsmsg::RcodeNameError, {},
                          {SOA("example.", 900)})),
            900);
  // No records at all, and a record of TTL 0: never stored.
  EXPECT_EQ(Stored(*Reply(*Query("empty.example.", dnsmsg::TypeA), dnsmsg::RcodeSuccess)), std::nullopt);
  EXPECT_EQ(Stored(*Reply(*Query("nx2.example.", dnsmsg::TypeA), dnsmsg::RcodeNameError)), std::nullopt);
  EXPECT_EQ(Stored(*Reply(*Query("zero.example.", dnsmsg::TypeA), dnsmsg::RcodeSuccess, WithTTLs({300, 0}))),
            std::nullopt);
}

TEST_F(PutMsgToCache, StoresAPrivateCopyWithoutOPT) {
  auto q = Query("a.example.", dnsmsg::TypeA);
  auto reply = Reply(*q, dnsmsg::RcodeSuccess, WithTTLs({300}));
  reply->extra.push_back(dnsmsg::NewOPT(1232, false));  // TTL 0, must not count as a record
  EXPECT_EQ(Stored(*reply), 300);
  reply->answer[0].ttl = 7;
  auto e = cache->GetWithExpire(q->question[0].ToText());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->first->extra.empty());
  EXPECT_EQ(e->first->answer[0].ttl, 300u);
}

TEST_F(PutMsgToCache, AcmeChallengeTXTIsNeverStored) {
  auto txt = Query("_acme-challenge.example.com.", dnsmsg::TypeTXT);
  EXPECT_EQ(Stored(*Reply(*txt, dnsmsg::RcodeSuccess, {TXT("_acme-challenge.example.com.", 300, "token")})),
            std::nullopt);
  // Only TXT, and only that exact prefix (letter case counts).
  auto a = Query("_acme-challenge.example.com.", dnsmsg::TypeA);
  EXPECT_EQ(Stored(*Reply(*a, dnsmsg::RcodeSuccess, WithTTLs({300}))), 300);
  auto upper = Query("_ACME-challenge.example.com.", dnsmsg::TypeTXT);
  EXPECT_EQ(Stored(*Reply(*upper, dnsmsg::RcodeSuccess, {TXT("_ACME-challenge.example.com.", 300, "t")})),
            300);
}

// ---- the resolver with scripted upstreams ----

class ResolverTest : public ::testing::Test {
 protected:
  // One thread, so that Drain() can tell when queued work has had its turn.
  async::Runtime rt{1};
  asio::any_io_executor ex = rt.At(0);
  std::shared_ptr<RecordingCache> cache =
      std::make_shared<RecordingCache>(common::NewLruExpiringCache<ConstMsgPtr>(common::WithSize(4096)));

  std::shared_ptr<Resolver> Make(ClientGroup main, ClientGroup fallback = {}) {
    auto r = std::make_shared<Resolver>();
    r->main = std::move(main);
    r->fallback = std::move(fallback);
    r->cache = cache;
    return r;
  }
  MsgResult Ask(const std::shared_ptr<Resolver>& r, ConstMsgPtr q, async::Context ctx = {}) {
    return RunOn(ex, r->ExchangeContext(ctx, std::move(q)));
  }
};

TEST_F(ResolverTest, NoQuestionIsAnError) {
  auto up = std::make_shared<FakeClient>("fake://up", AnswerA({1, 2, 3, 4}));
  auto r = Make({up});
  auto res = Ask(r, std::make_shared<dnsmsg::Message>());
  EXPECT_EQ(res.err.text(), "should have one question at least");
  EXPECT_EQ(up->calls(), 0);
}

TEST_F(ResolverTest, ConcurrentIdenticalQuestionsShareOneExchangeAndGetOwnCopies) {
  async::Event gate;
  auto up = std::make_shared<FakeClient>(
      "fake://up", [gate](int, async::Context ctx, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (!co_await Await(ctx, gate)) co_return MsgResult{nullptr, ctx.Err()};
        co_return MsgResult{Reply(*q, 0, {A("a.example.", 60, {1, 2, 3, 4})}), {}};
      });
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::TypeA);
  auto f1 = asio::co_spawn(ex, r->ExchangeContext({}, q), asio::use_future);
  auto f2 = asio::co_spawn(ex, r->ExchangeContext({}, q), asio::use_future);
  Drain(ex);  // both callers are waiting on the one exchange
  gate.Fire();
  auto r1 = f1.get();
  auto r2 = f2.get();
  ASSERT_FALSE(r1.err) << r1.err.text();
  ASSERT_FALSE(r2.err) << r2.err.text();
  EXPECT_EQ(up->calls(), 1);
  EXPECT_EQ(*r1.msg, *r2.msg);
  EXPECT_NE(r1.msg.get(), r2.msg.get());
  r1.msg->answer[0].ttl = 9;
  r1.msg->answer.push_back(A("a.example.", 60, {9, 9, 9, 9}));
  EXPECT_EQ(r2.msg->answer.size(), 1u);
  EXPECT_EQ(r2.msg->answer[0].ttl, 60u);
  // The cached copy is untouched too.
  auto again = Ask(r, q);
  EXPECT_EQ(again.msg->answer.size(), 1u);
  EXPECT_EQ(up->calls(), 1);
}

TEST_F(ResolverTest, CacheHitLowersTTLsByTheTimeThatPassed) {
  common::ScopedFakeClock clock{kS};
  auto up = std::make_shared<FakeClient>("fake://up", Answer([](const dnsmsg::Message& q) {
                                           return Reply(q, 0, WithTTLs({300, 60}), {SOA("example.", 1000)});
                                         }));
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::TypeA);
  auto first = Ask(r, q);
  ASSERT_FALSE(first.err);
  EXPECT_THAT(TTLs(first.msg->answer), ElementsAre(300, 60));

  clock.Advance(20s);
  auto hit = Ask(r, q);
  ASSERT_FALSE(hit.err);
  EXPECT_THAT(TTLs(hit.msg->answer), ElementsAre(280, 40));
  EXPECT_THAT(TTLs(hit.msg->ns), ElementsAre(40));
  EXPECT_EQ(up->calls(), 1);

  // At the expiry second itself the entry is still fresh: nothing reaches 0.
  clock.Set(kS + 60s);
  auto edge = Ask(r, q);
  EXPECT_THAT(TTLs(edge.msg->answer), ElementsAre(240, 1));
  EXPECT_EQ(up->calls(), 1);
}

TEST_F(ResolverTest, StaleHitIsAnsweredWithTTL1AndRefreshedOnce) {
  common::ScopedFakeClock clock{kS};
  auto up = std::make_shared<FakeClient>(
      "fake://up", [](int call, async::Context, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (call == 1) co_return MsgResult{Reply(*q, 0, WithTTLs({300, 60})), {}};
        co_return MsgResult{Reply(*q, 0, {A("a.example.", 100, {5, 6, 7, 8})}), {}};
      });
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::TypeA);
  ASSERT_FALSE(Ask(r, q).err);
  ASSERT_TRUE(cache->WaitSets(1));

  clock.Set(kS + 61s);
  auto stale = Ask(r, q);
  ASSERT_FALSE(stale.err);
  EXPECT_THAT(TTLs(stale.msg->answer), ElementsAre(1, 1));
  ASSERT_TRUE(cache->WaitSets(2));  // the background refresh stored the fresh reply
  EXPECT_EQ(up->calls(), 2);

  auto fresh = Ask(r, q);
  ASSERT_FALSE(fresh.err);
  ASSERT_EQ(fresh.msg->answer.size(), 1u);
  EXPECT_EQ(std::get<dnsmsg::rdata::A>(fresh.msg->answer[0].data).addr, (std::array<uint8_t, 4>{5, 6, 7, 8}));
  EXPECT_EQ(fresh.msg->answer[0].ttl, 100u);
  EXPECT_EQ(up->calls(), 2);
}

TEST_F(ResolverTest, BurstOfStaleHitsCausesOneRefresh) {
  common::ScopedFakeClock clock{kS};
  async::Event gate;
  auto up = std::make_shared<FakeClient>(
      "fake://up", [gate](int call, async::Context ctx, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (call > 1 && !co_await Await(ctx, gate)) co_return MsgResult{nullptr, ctx.Err()};
        co_return MsgResult{Reply(*q, 0, WithTTLs({60})), {}};
      });
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::TypeA);
  ASSERT_FALSE(Ask(r, q).err);
  clock.Set(kS + 120s);
  for (int i = 0; i < 20; ++i) {
    auto stale = Ask(r, q);
    ASSERT_FALSE(stale.err);
    EXPECT_EQ(stale.msg->answer[0].ttl, 1u);
  }
  Drain(ex);
  gate.Fire();
  ASSERT_TRUE(cache->WaitSets(2));
  Drain(ex);
  EXPECT_EQ(up->calls(), 2);
}

TEST_F(ResolverTest, NXDomainWithSOAIsCachedForTheSOATTL) {
  common::ScopedFakeClock clock{kS};
  auto up =
      std::make_shared<FakeClient>("fake://up", Answer([](const dnsmsg::Message& q) {
                                     return Reply(q, dnsmsg::RcodeNameError, {}, {SOA("example.", 900)});
                                   }));
  auto r = Make({up});
  auto q = Query("nx.example.", dnsmsg::TypeA);
  EXPECT_EQ(Ask(r, q).msg->rcode, dnsmsg::RcodeNameError);
  clock.Advance(899s);
  auto hit = Ask(r, q);
  EXPECT_EQ(hit.msg->rcode, dnsmsg::RcodeNameError);
  EXPECT_EQ(hit.msg->ns[0].ttl, 1u);
  EXPECT_EQ(up->calls(), 1);
  auto e = cache->GetWithExpire(q->question[0].ToText());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->second, kS + 900s);
}

TEST_F(ResolverTest, RepliesThatAreNotCachedGoUpstreamEveryTime) {
  auto up = std::make_shared<FakeClient>("fake://up", Answer([](const dnsmsg::Message& q) {
                                           if (q.question[0].qtype == dnsmsg::TypeTXT) {
                                             return Reply(q, 0, {TXT(q.question[0].name.ToText(), 300, "v")});
                                           }
                                           return Reply(q, dnsmsg::RcodeSuccess);  // no records
                                         }));
  auto r = Make({up});
  for (auto q :
       {Query("empty.example.", dnsmsg::TypeA), Query("_acme-challenge.example.com.", dnsmsg::TypeTXT)}) {
    const int before = up->calls();
    ASSERT_FALSE(Ask(r, q).err);
    ASSERT_FALSE(Ask(r, q).err);
    EXPECT_EQ(up->calls(), before + 2) << q->question[0].ToText();
  }
  EXPECT_EQ(cache->sets(), 0);
}

TEST_F(ResolverTest, NamesDifferingInCaseAreDifferentKeys) {
  auto up = std::make_shared<FakeClient>(
      "fake://up", Answer([](const dnsmsg::Message& q) {
        return Reply(
            q, 0,
            {dnsmsg::RR{q.question[0].name, dnsmsg::TypeAAAA, dnsmsg::ClassINET, 60, dnsmsg::rdata::AAAA{}}});
      }));
  auto r = Make({up});
  ASSERT_FALSE(Ask(r, Query("example.com.", dnsmsg::TypeAAAA)).err);
  ASSERT_FALSE(Ask(r, Query("Example.COM.", dnsmsg::TypeAAAA)).err);
  EXPECT_EQ(up->calls(), 2);
  ASSERT_FALSE(Ask(r, Query("Example.COM.", dnsmsg::TypeAAAA)).err);
  EXPECT_EQ(up->calls(), 2);
}

TEST_F(ResolverTest, OwnFailureIsRetriedOnceInTheBackground) {
  auto up = std::make_shared<FakeClient>(
      "fake://up", [](int call, async::Context, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (call == 1) co_return MsgResult{nullptr, Error::New("connection refused")};
        co_return MsgResult{Reply(*q, 0, WithTTLs({60})), {}};
      });
  auto r = Make({up});
  auto q = Query("txt.example.", dnsmsg::TypeTXT);
  auto res = Ask(r, q);
  EXPECT_EQ(res.err.text(), "all DNS requests failed, first error: connection refused");
  EXPECT_EQ(res.msg, nullptr);
  ASSERT_TRUE(cache->WaitSets(1));  // the retry filled the cache
  auto hit = Ask(r, q);
  ASSERT_FALSE(hit.err);
  EXPECT_EQ(up->calls(), 2);
}

TEST_F(ResolverTest, RetriedFailureIsNotRetriedAgain) {
  std::promise<void> second;
  auto up = std::make_shared<FakeClient>("fake://up",
                                         [](int, async::Context, ConstMsgPtr) -> asio::awaitable<MsgResult> {
                                           co_return MsgResult{nullptr, Error::New("connection refused")};
                                         });
  auto secondCall = up->OnCall(2);
  auto r = Make({up});
  EXPECT_TRUE(Ask(r, Query("a.example.", dnsmsg::TypeTXT)).err);
  ASSERT_EQ(secondCall.wait_for(5s), std::future_status::ready);
  Drain(ex, 10);
  EXPECT_EQ(up->calls(), 2);
}

TEST_F(ResolverTest, DeadlineErrorRetryAndRefreshShareOneExchange) {
  async::Event gate;
  auto up = std::make_shared<FakeClient>(
      "fake://up", [gate](int call, async::Context ctx, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (call == 1) co_return MsgResult{nullptr, async::DeadlineExceeded()};
        if (!co_await Await(ctx, gate)) co_return MsgResult{nullptr, ctx.Err()};
        co_return MsgResult{Reply(*q, 0, WithTTLs({60})), {}};
      });
  auto secondCall = up->OnCall(2);
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::TypeA);
  auto res = Ask(r, q);
  EXPECT_EQ(res.err.text(), "all DNS requests failed, first error: context deadline exceeded");
  EXPECT_TRUE(res.err.Is(async::DeadlineExceeded()));
  ASSERT_EQ(secondCall.wait_for(5s), std::future_status::ready);
  Drain(ex);  // the refresh has joined the retry's exchange by now
  gate.Fire();
  ASSERT_TRUE(cache->WaitSets(1));
  Drain(ex);
  EXPECT_EQ(up->calls(), 2);
  EXPECT_FALSE(Ask(r, q).err);
  EXPECT_EQ(up->calls(), 2);
}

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
        co_return MsgResult{Reply(*q, 0, WithTTLs({60})), {}};
      });
  auto secondCall = up->OnCall(2);
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::TypeA);
  auto f1 = asio::co_spawn(ex, r->ExchangeContext({}, q), asio::use_future);
  auto f2 = asio::co_spawn(ex, r->ExchangeContext({}, q), asio::use_future);
  Drain(ex);
  first.Fire();
  EXPECT_TRUE(f1.get().err.Is(async::DeadlineExceeded()));
  EXPECT_TRUE(f2.get().err.Is(async::DeadlineExceeded()));
  // A refresh is in flight (nothing else could ask a second time); the other one joins it.
  ASSERT_EQ(secondCall.wait_for(5s), std::future_status::ready);
  Drain(ex);
  second.Fire();
  ASSERT_TRUE(cache->WaitSets(1));
  Drain(ex, 10);
  EXPECT_EQ(up->calls(), 2);
}

TEST_F(ResolverTest, CallerWhoseContextEndsGetsItsErrorWhileTheWorkCarriesOn) {
  async::Event gate;
  auto up = std::make_shared<FakeClient>(
      "fake://up", [gate](int, async::Context ctx, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (!co_await Await(ctx, gate)) co_return MsgResult{nullptr, ctx.Err()};
        co_return MsgResult{Reply(*q, 0, WithTTLs({60})), {}};
      });
  auto r = Make({up});
  auto q = Query("a.example.", dnsmsg::TypeA);
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  auto f = asio::co_spawn(ex, r->ExchangeContext(ctx, q), asio::use_future);
  Drain(ex);
  cancel();
  auto res = f.get();
  EXPECT_EQ(res.err.text(), "context canceled");
  EXPECT_EQ(res.msg, nullptr);
  Drain(ex);
  gate.Fire();
  ASSERT_TRUE(cache->WaitSets(1));  // the shared work finished and was stored
  Drain(ex);
  EXPECT_EQ(up->calls(), 1);  // the refresh joined it instead of asking again
  EXPECT_FALSE(Ask(r, q).err);
  EXPECT_EQ(up->calls(), 1);
}

TEST_F(ResolverTest, DebugLinesForCacheHitsAndAcmeChallenges) {
  auto sub = log::Events().Subscribe(1000);
  common::ScopedFakeClock clock{kS};
  auto up = std::make_shared<FakeClient>("fake://up", Answer([](const dnsmsg::Message& q) {
                                           const auto& name = q.question[0].name;
                                           if (q.question[0].qtype == dnsmsg::TypeTXT) {
                                             return Reply(q, 0, {TXT(name.ToText(), 300, "token")});
                                           }
                                           return Reply(q, 0, {A(name.ToText(), 60, {1, 2, 3, 4})});
                                         }));
  auto r = Make({up});
  ASSERT_FALSE(Ask(r, Query("a.example.", dnsmsg::TypeA)).err);
  ASSERT_FALSE(Ask(r, Query("a.example.", dnsmsg::TypeA)).err);
  ASSERT_FALSE(Ask(r, Query("_acme-challenge.example.com.", dnsmsg::TypeTXT)).err);
  log::Events().UnSubscribe(sub);

  std::vector<std::string> debug;
  while (auto e = sub->Next()) {
    if (e->LogLevel == log::LogLevel::DEBUG) debug.push_back(e->Payload);
  }
  EXPECT_THAT(debug,
              Contains(MatchesRegex(R"(\[DNS\] cache hit a\.example --> \[1\.2\.3\.4\] A, )"
                                    R"(expire at [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})")));
  EXPECT_THAT(
      debug, Contains("[DNS] dns cache ignored because of acme challenge for: _acme-challenge.example.com."));
}

// 1,000 identical questions at once on several threads: one upstream exchange.
TEST(ResolverConcurrency, ThousandIdenticalQuestionsOneUpstreamExchange) {
  async::Runtime rt(4);
  async::Event gate;
  auto up = std::make_shared<FakeClient>(
      "fake://up", [gate](int, async::Context ctx, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
        if (!co_await Await(ctx, gate)) co_return MsgResult{nullptr, ctx.Err()};
        co_return MsgResult{Reply(*q, 0, {A("burst.example.", 60, {1, 2, 3, 4})}), {}};
      });
  auto r = std::make_shared<Resolver>();
  r->main = {up};
  r->cache = common::NewLruExpiringCache<ConstMsgPtr>(common::WithSize(4096));
  auto q = Query("burst.example.", dnsmsg::TypeA);

  constexpr int kCallers = 1000;
  std::latch started(kCallers);
  std::latch done(kCallers);
  std::mutex mu;
  std::vector<MsgResult> results;
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        rt.Next(),
        [&, r]() -> asio::awaitable<void> {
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
    ASSERT_FALSE(res.err) << res.err.text();
    ASSERT_EQ(res.msg->answer.size(), 1u);
    distinct.insert(res.msg.get());
  }
  EXPECT_EQ(distinct.size(), size_t{kCallers});  // every caller holds its own message
  EXPECT_EQ(up->calls(), 1);
}

}  // namespace
}  // namespace ombrix::dns
