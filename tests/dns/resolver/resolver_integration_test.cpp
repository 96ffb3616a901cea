// The resolver built from nameserver records, over real sockets: knotd as the authoritative
// upstream, and a scripted upstream where the number of queries that arrive must be counted.
#include <gtest/gtest.h>

#include <latch>

#include "dns/resolver/builder.h"
#include "dns/resolver_fakes.h"
#include "dnsmsg/util.h"
#include "support/fake_upstream.h"
#include "support/knotd.h"

namespace ombrix::dns {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

NameServer Plain(std::string addr) {
  return NameServer{"", std::move(addr), {}, false};
}
NameServer Rcode(std::string name) {
  return NameServer{"rcode", std::move(name), {}, false};
}

std::vector<std::string> Ips(const MsgResult& r) {
  std::vector<std::string> out;
  if (!r.msg) return out;
  for (const auto& ip : dnsmsg::MsgToIp(*r.msg)) out.push_back(ip.String());
  return out;
}

class ResolverKnotd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { knot = new ombrix::testing::Knotd(); }
  static void TearDownTestSuite() {
    delete knot;
    knot = nullptr;
  }

  std::shared_ptr<Resolver> Build(Config c) {
    auto r = NewResolver(c);
    if (!r.ok()) throw std::runtime_error("NewResolver: " + r.error().Text());
    return r.value();
  }
  MsgResult Ask(const std::shared_ptr<Resolver>& r, std::string_view name, uint16_t type) {
    return RunOn(rt_.Next(), r->ExchangeContext({}, Query(name, type)));
  }
  bool Cached(const std::shared_ptr<Resolver>& r, std::string_view name, uint16_t type) {
    return r->cache->GetWithExpire(Query(name, type)->question[0].ToText()).has_value();
  }

  static ombrix::testing::Knotd* knot;
  async::Runtime rt_{2};
};
ombrix::testing::Knotd* ResolverKnotd::knot = nullptr;

TEST_F(ResolverKnotd, ResolvesAndCachesThroughARealServer) {
  Config c;
  c.main = {Plain(knot->Addr())};
  auto r = Build(c);

  auto a = Ask(r, "a.test.", dnsmsg::kTypeA);
  ASSERT_FALSE(a.err) << a.err.Text();
  EXPECT_EQ(Ips(a), std::vector<std::string>{"192.0.2.1"});
  EXPECT_TRUE(Cached(r, "a.test.", dnsmsg::kTypeA));
  auto again = Ask(r, "a.test.", dnsmsg::kTypeA);
  EXPECT_EQ(Ips(again), std::vector<std::string>{"192.0.2.1"});
  EXPECT_LE(again.msg->answer[0].ttl, 3600u);

  auto chain = Ask(r, "cname.test.", dnsmsg::kTypeA);
  ASSERT_FALSE(chain.err) << chain.err.Text();
  EXPECT_EQ(Ips(chain), std::vector<std::string>{"192.0.2.1"});

  auto nx = Ask(r, "nx.test.", dnsmsg::kTypeA);
  ASSERT_FALSE(nx.err);
  EXPECT_EQ(nx.msg->rcode, dnsmsg::kRcodeNameError);
  EXPECT_TRUE(Cached(r, "nx.test.", dnsmsg::kTypeA));  // by the SOA in the authority section

  auto zero = Ask(r, "zero.test.", dnsmsg::kTypeA);
  EXPECT_EQ(Ips(zero), std::vector<std::string>{"192.0.2.3"});
  EXPECT_FALSE(Cached(r, "zero.test.", dnsmsg::kTypeA));

  auto big = Ask(r, "big.test.", dnsmsg::kTypeA);  // truncated over UDP, complete over TCP
  ASSERT_FALSE(big.err) << big.err.Text();
  EXPECT_EQ(big.msg->answer.size(), size_t{ombrix::testing::Knotd::kBigCount});
}

TEST_F(ResolverKnotd, PolicyAndFallbackRouteToTheRealServer) {
  Config c;
  c.main = {Rcode("name_error")};
  c.policy = {Policy{"+.test", {Plain(knot->Addr())}}};
  auto via_policy = Build(c);
  EXPECT_EQ(Ips(Ask(via_policy, "a.test.", dnsmsg::kTypeA)), std::vector<std::string>{"192.0.2.1"});
  auto other = Ask(via_policy, "a.example.", dnsmsg::kTypeA);
  ASSERT_FALSE(other.err);
  EXPECT_EQ(other.msg->rcode, dnsmsg::kRcodeNameError);

  c.policy.clear();
  c.fallback = {Plain(knot->Addr())};
  auto via_fallback = Build(c);
  // Main answers NXDOMAIN (no address): the fallback's answer is used, for address questions only.
  EXPECT_EQ(Ips(Ask(via_fallback, "a.test.", dnsmsg::kTypeAAAA)), std::vector<std::string>{"2001:db8::1"});
  auto txt = Ask(via_fallback, "txt.test.", dnsmsg::kTypeTXT);
  ASSERT_FALSE(txt.err);
  EXPECT_EQ(txt.msg->rcode, dnsmsg::kRcodeNameError);
}

TEST_F(ResolverKnotd, FixedAnswersAreNeverCached) {
  Config c;
  c.main = {Rcode("server_failure")};  // a SERVFAIL from upstream would be kept for 5 s
  auto r = Build(c);
  auto res = Ask(r, "a.example.", dnsmsg::kTypeMX);
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.msg->rcode, dnsmsg::kRcodeServerFailure);
  EXPECT_FALSE(Cached(r, "a.example.", dnsmsg::kTypeMX));
}

// 1,000 identical questions at once on an empty cache reach the upstream as one query.
TEST(ResolverUpstreamCount, ThousandIdenticalQuestionsOneUpstreamQuery) {
  constexpr int kCallers = 1000;
  // The upstream holds its answer until every caller has asked, so that on a slow machine no
  // caller comes late enough to find the exchange finished (it would rightly ask again).
  std::latch asked(kCallers);
  ombrix::testing::FakeUpstream up([&](const dnsmsg::Message& q, bool) {
    asked.wait();
    return std::vector<ombrix::testing::FakeStep>{
        ombrix::testing::FakeStep::Send(ombrix::testing::FakeUpstream::ReplyA(q, {"192.0.2.7"}), 200ms)};
  });
  Config c;
  c.main = {Plain(up.Addr())};
  auto built = NewResolver(c);
  ASSERT_TRUE(built.ok()) << built.error().Text();
  auto r = built.value();

  async::Runtime rt(4);
  auto q = Query("burst.example.", dnsmsg::kTypeA);
  std::latch done(kCallers);
  std::atomic<int> good{0};
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        rt.Next(),
        [&, r]() -> asio::awaitable<void> {
          asked.count_down();
          auto res = co_await r->ExchangeContext({}, q);
          if (!res.err && Ips(res) == std::vector<std::string>{"192.0.2.7"}) ++good;
          done.count_down();
        },
        asio::detached);
  }
  done.wait();
  EXPECT_EQ(good.load(), kCallers);
  EXPECT_EQ(up.UdpQueries(), 1);
  EXPECT_EQ(up.TcpQueries(), 0);
}

}  // namespace
}  // namespace ombrix::dns
