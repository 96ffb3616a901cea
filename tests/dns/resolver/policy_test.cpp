#include "dns/resolver/policy.h"

#include <gtest/gtest.h>

#include "cache/cache.h"
#include "dns/resolver_fakes.h"
#include "support/ask.h"

namespace ombrix::dns {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

// Returns the address of the first A record in the answer section, or four zero bytes when there
// is none. It dereferences r.msg, so it must only be called on a result without error.
std::array<uint8_t, 4> FirstA(const MsgResult& r) {
  for (const auto& rr : r.msg->answer) {
    if (const auto* a = std::get_if<dnsmsg::rdata::A>(&rr.data)) return a->addr;
  }
  return {};
}

class PolicyTest : public ::testing::Test {
 protected:
  async::Runtime rt_{2};

  std::shared_ptr<FakeClient> main_ = std::make_shared<FakeClient>("fake://main", AnswerA({1, 1, 1, 1}));
  std::shared_ptr<FakeClient> fallback_ =
      std::make_shared<FakeClient>("fake://fallback", AnswerA({2, 2, 2, 2}));
  std::shared_ptr<FakeClient> pol_ = std::make_shared<FakeClient>("fake://policy", AnswerA({3, 3, 3, 3}));

  std::shared_ptr<Resolver> Make(bool with_fallback, bool with_policy) {
    auto r = std::make_shared<Resolver>();
    r->main = {main_};
    if (with_fallback) r->fallback = {fallback_};
    if (with_policy) {
      // The "+." prefix makes the pattern match example.com itself and every name below it, as
      // MatchPolicyCases checks. Optimize is called once every insert is done.
      auto trie = std::make_shared<domain::DomainTrie<ClientGroup>>();
      EXPECT_FALSE(trie->Insert("+.example.com", ClientGroup{pol_}));
      trie->Optimize();
      r->policy.push_back(std::make_shared<DomainTriePolicy>(trie));
    }
    // A small LRU cache so that Ask goes through the same cache path as a built resolver.
    r->cache = cache::NewLruExpiringCache<CacheEntryPtr>(cache::WithSize(64));
    return r;
  }
  MsgResult Ask(const std::shared_ptr<Resolver>& r, ConstMsgPtr q) {
    return ombrix::testing::Ask(rt_.Next(), *r, std::move(q));
  }
};

// Matching ignores letter case and the query type. A matched name goes to the policy group alone,
// so neither main nor fallback is called, even though a fallback is configured.
TEST_F(PolicyTest, MatchingNameGoesToThePolicyGroupOnly) {
  auto r = Make(/*withFallback=*/true, /*withPolicy=*/true);
  for (auto q : {Query("a.example.com.", dnsmsg::kTypeA), Query("example.com.", dnsmsg::kTypeAAAA),
                 Query("A.Example.Com.", dnsmsg::kTypeTXT)}) {
    auto res = Ask(r, q);
    ASSERT_FALSE(res.err) << res.err.Text();
  }
  EXPECT_EQ(pol_->Calls(), 3);
  EXPECT_EQ(main_->Calls(), 0);
  EXPECT_EQ(fallback_->Calls(), 0);
}

// notexample.com shows matching is by whole labels, not by suffix text. A message with no
// question, and a resolver with no policies, both give nullptr.
TEST_F(PolicyTest, MatchPolicyCases) {
  auto r = Make(false, true);
  struct Case {
    std::string name;
    bool matches;
  } cases[] = {
      {"a.example.com.", true}, {"example.com.", true},     {"b.a.EXAMPLE.com.", true},
      {"example.org.", false},  {"notexample.com.", false}, {".", false},
  };
  for (const auto& c : cases) {
    const ClientGroup* g = r->MatchPolicy(*Query(c.name, dnsmsg::kTypeA));
    EXPECT_EQ(g != nullptr, c.matches) << c.name;
    if (g) {
      EXPECT_EQ(g->front(), pol_);
    }
  }
  EXPECT_EQ(r->MatchPolicy(dnsmsg::Message{}), nullptr);
  EXPECT_EQ(Make(false, false)->MatchPolicy(*Query("a.example.com.", dnsmsg::kTypeA)), nullptr);
}

// MX is not an address question, so with a fallback configured only the main group is asked.
TEST_F(PolicyTest, OtherTypesNeverUseTheFallback) {
  auto r = Make(true, false);
  auto res = Ask(r, Query("a.example.org.", dnsmsg::kTypeMX));
  ASSERT_FALSE(res.err);
  EXPECT_EQ(main_->Calls(), 1);
  EXPECT_EQ(fallback_->Calls(), 0);
}

// The main group decides whenever it has an address; otherwise the fallback's outcome, whatever
// it is, is the answer.
TEST_F(PolicyTest, MainAgainstFallback) {
  // One row per routing outcome. want_err is compared as text, with an empty string meaning
  // success. want_a and want_rcode are checked only on success.
  struct Case {
    std::string what;
    Script main, fallback;
    std::string want_err;
    std::array<uint8_t, 4> want_a;
    uint16_t want_rcode;
  };
  auto slow_a = [](std::array<uint8_t, 4> ip, std::chrono::milliseconds d) -> Script {
    return [ip, d](int, async::Context ctx, ConstMsgPtr q) -> asio::awaitable<MsgResult> {
      if (!co_await Delay(ctx, d)) co_return MsgResult{nullptr, ctx.Err()};
      co_return MsgResult{Reply(*q, 0, {A(q->question[0].name.ToText(), 60, ip)}), {}};
    };
  };
  // Builds a script that replies with the given rcode and no records, so the reply carries no
  // address.
  auto rcode = [](uint16_t rc) { return Answer([rc](const dnsmsg::Message& q) { return Reply(q, rc); }); };
  Script fails = [](int, async::Context, ConstMsgPtr) -> asio::awaitable<MsgResult> {
    co_return MsgResult{nullptr, Error::New("boom")};
  };
  Case cases[] = {
      {"main slower but with an address wins",
       slow_a({1, 2, 3, 4}, 30ms),
       slow_a({9, 9, 9, 9}, 10ms),
       "",
       {1, 2, 3, 4},
       0},
      {"main NXDOMAIN, fallback address",
       rcode(dnsmsg::kRcodeNameError),
       slow_a({5, 6, 7, 8}, 0ms),
       "",
       {5, 6, 7, 8},
       0},
      {"main without addresses, fallback fails",
       rcode(dnsmsg::kRcodeSuccess),
       fails,
       "all DNS requests failed, first error: boom",
       {},
       0},
      {"main fails, fallback NXDOMAIN",
       fails,
       rcode(dnsmsg::kRcodeNameError),
       "",
       {},
       dnsmsg::kRcodeNameError},
  };
  // Replaced before Make, which copies the current members into the new resolver, so each row
  // starts with call counts at zero.
  for (auto& c : cases) {
    main_ = std::make_shared<FakeClient>("fake://main", c.main);
    fallback_ = std::make_shared<FakeClient>("fake://fallback", c.fallback);
    // The routing alone: the resolver's retry of a failed exchange would add calls of its own.
    auto res =
        RunOn(rt_.Next(), Make(true, false)->IpExchange({}, Query("host.example.org.", dnsmsg::kTypeA)));
    EXPECT_EQ(res.err.Text(), c.want_err) << c.what;
    if (!res.err) {
      EXPECT_EQ(res.msg->rcode, c.want_rcode) << c.what;
      EXPECT_EQ(FirstA(res), c.want_a) << c.what;
    }
    // Both groups are asked exactly once in every row, including row 1 where main wins: the two
    // run side by side.
    EXPECT_EQ(main_->Calls(), 1) << c.what;
    EXPECT_EQ(fallback_->Calls(), 1) << c.what;
  }
}

TEST_F(PolicyTest, LosingFallbackIsCancelledWhenMainAnswers) {
  std::promise<Error> fallback_ended;
  auto ended = fallback_ended.get_future();
  fallback_ = std::make_shared<FakeClient>(
      "fake://fallback",
      [&fallback_ended](int, async::Context ctx, ConstMsgPtr) -> asio::awaitable<MsgResult> {
        co_await Delay(ctx, 1h);
        fallback_ended.set_value(ctx.Err());
        co_return MsgResult{nullptr, ctx.Err()};
      });
  auto res = Ask(Make(true, false), Query("host.example.org.", dnsmsg::kTypeA));
  ASSERT_FALSE(res.err);
  EXPECT_EQ(FirstA(res), (std::array<uint8_t, 4>{1, 1, 1, 1}));
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get().Text(), "context canceled");
}

// With no fallback group, main's NXDOMAIN is returned unchanged after a single call.
TEST_F(PolicyTest, NoFallbackReturnsMainAsIs) {
  main_ = std::make_shared<FakeClient>(
      "fake://main", Answer([](const dnsmsg::Message& q) { return Reply(q, dnsmsg::kRcodeNameError); }));
  auto res = Ask(Make(false, false), Query("nx.example.org.", dnsmsg::kTypeA));
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.msg->rcode, dnsmsg::kRcodeNameError);
  EXPECT_EQ(main_->Calls(), 1);
}

}  // namespace
}  // namespace ombrix::dns
