// The handler chain, the resolver and fake-IP stages, the enhancer and the service's OPT rule,
// driven directly and (for the OPT and truncation interplay) through a real listener.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "dns/chain/dns_context.h"
#include "dns/chain/enhancer.h"
#include "dns/chain/hosts.h"
#include "dns/chain/middleware.h"
#include "dns/chain/packed_path.h"
#include "dns/fakeip/pool.h"
#include "dns/fakeip/skipper.h"
#include "dns/reply_rules.h"
#include "dns/server/service.h"
#include "dns/server_test_util.h"
#include "dnsmsg/util.h"
#include "support/knotd.h"

namespace ombrix::dns {
namespace {

using testing::LogCapture;
using testing::MakeQuery;

// Answers every question with one A record 192.0.2.9, or fails, and counts what it was asked.
class FakeResolver final : public Exchanger {
 public:
  asio::awaitable<MsgResult> ExchangeContext(async::Context, ConstMsgPtr q) override {
    {
      std::lock_guard lk(mu);
      // The question is recorded under the lock because Calls reads the same list; its size is the
      // number of upstream exchanges a test expects.
      asked.push_back(q->question[0]);
    }
    // A failing resolver returns no message and the error text "boom", which the error test
    // expects verbatim in both the result and the log.
    if (fail) co_return MsgResult{nullptr, Error::New("boom")};
    auto m = std::make_shared<dnsmsg::Message>();
    m->id = 1;  // deliberately not the request's
    m->response = true;
    m->rcode = rcode;
    m->recursion_available = true;
    // The resolver claims AD so that tests can tell whether a stage keeps the upstream's AD or
    // clears it.
    m->authenticated_data = true;
    // The question deliberately differs from the request's, so a reply that carries the request's
    // question proves the stage put it back.
    m->question.push_back({*dnsmsg::Name::FromText("other.test."), dnsmsg::kTypeA, dnsmsg::kClassINET});
    dnsmsg::RR rr;
    rr.name = q->question[0].name;
    rr.type = dnsmsg::kTypeA;
    rr.ttl = 300;
    rr.data = dnsmsg::rdata::A{{192, 0, 2, 9}};
    m->answer.push_back(rr);
    co_return MsgResult{m, {}};
  }
  size_t Calls() {
    std::lock_guard lk(mu);
    return asked.size();
  }
  std::mutex mu;
  std::vector<dnsmsg::Question> asked;
  bool fail = false;
  uint16_t rcode = dnsmsg::kRcodeSuccess;
};

// Pairs the chain's result with the tag the context holds once the chain returns, such as "raw",
// "fakeip" or "hosts", or empty if no stage set one.
struct Outcome {
  MsgResult res;
  std::string tag;
};

// Runs the handler to completion on a private io_context; io.run returns only when the coroutine
// ends, so the by-reference captures stay valid, and fut.get rethrows anything it threw.
Outcome RunChain(const ChainHandler& h, const dnsmsg::Message& q) {
  asio::io_context io;
  auto req = std::make_shared<const dnsmsg::Message>(q);
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Outcome> {
        // A fresh context per run, so the tag read afterwards is the one set by this query alone.
        auto ctx = dns::NewDnsContext(async::Context::Background());
        MsgResult r = co_await h(ctx, req);
        co_return Outcome{r, std::string(ctx.Type())};
      },
      asio::use_future);
  io.run();
  return fut.get();
}

// Parse and pool failures show up as test failures through EXPECT_TRUE.
std::shared_ptr<dns::fakeip::Pool> MakePool(const std::string& cidr) {
  auto prefix = netip::IpPrefix::Parse(cidr);
  EXPECT_TRUE(prefix);
  auto pool = dns::fakeip::Pool::New({*prefix, 0, false});
  EXPECT_TRUE(pool);
  return *pool;
}

EnhancerConfig FakeIpConfig(bool ipv6 = false, int64_t ttl = 1) {
  EnhancerConfig c;
  c.ipv6 = ipv6;
  c.enhanced_mode = kDnsFakeIp;
  c.fake_ip_pool = MakePool("198.18.0.1/16");
  if (ipv6) c.fake_ip_pool6 = MakePool("fdfe:dcba:9876::1/64");
  std::vector<std::string> filter(dns::fakeip::kDefaultFakeIpFilter.begin(),
                                  dns::fakeip::kDefaultFakeIpFilter.end());
  c.fake_ip_skipper = *dns::fakeip::BuildSkipper(filter, "blacklist");
  c.fake_ip_ttl = ttl;
  return c;
}

bool InRange(const dnsmsg::RR& rr, uint8_t a, uint8_t b) {
  // Only A records can match; any other record type gives false.
  const auto* v4 = std::get_if<dnsmsg::rdata::A>(&rr.data);
  return v4 && v4->addr[0] == a && v4->addr[1] == b;
}

// Compose wraps so that the first middleware listed runs first on the way in and last on the way
// out: a, b, end, then b and a unwinding.
TEST(Compose, FirstMiddlewareIsOutermost) {
  std::vector<std::string> trail;
  auto stage = [&](std::string name) -> Middleware {
    return [&trail, name](ChainHandler next) -> ChainHandler {
      return [&trail, name, next](dns::DnsContext& ctx, ConstMsgPtr r) -> asio::awaitable<MsgResult> {
        trail.push_back(name);
        MsgResult res = co_await next(ctx, r);
        trail.push_back(name + " back");
        co_return res;
      };
    };
  };
  ChainHandler end = [&](dns::DnsContext&, ConstMsgPtr r) -> asio::awaitable<MsgResult> {
    trail.push_back("end");
    // The last handler answers on its own, so the chain completes without any resolver.
    co_return MsgResult{HandleMsgWithEmptyAnswer(*r, kNegativeAnswerTtl), {}};
  };
  RunChain(Compose({stage("a"), stage("b")}, end), MakeQuery("x.test.", dnsmsg::kTypeA));
  EXPECT_EQ(trail, (std::vector<std::string>{"a", "b", "end", "b back", "a back"}));
}

// The resolver stage turns the resolver's answer into a reply to the request: id, question, RD and
// CD come from the request, AA is set, while RA and the rcode come from the resolver.
TEST(ResolverStage, MakesTheResolverAnswerAReplyToTheRequest) {
  auto res = std::make_shared<FakeResolver>();
  res->rcode = dnsmsg::kRcodeNameError;
  auto q = MakeQuery("a.test.", dnsmsg::kTypeMX, 4660);
  q.checking_disabled = true;
  // Mapping mode behaves like normal mode here: one upstream question and the same rewritten
  // reply.
  for (DnsMode mode : {kDnsNormal, kDnsMapping}) {
    EnhancerConfig c;
    c.enhanced_mode = mode;
    auto out = RunChain(NewChainHandler(res, NewEnhancer(c)), q);
    ASSERT_FALSE(out.res.err);
    const auto& m = *out.res.msg;
    EXPECT_EQ(m.id, 4660);
    EXPECT_TRUE(m.response);
    EXPECT_TRUE(m.recursion_desired);
    EXPECT_TRUE(m.checking_disabled);
    EXPECT_TRUE(m.authoritative);
    EXPECT_TRUE(m.recursion_available);  // as the resolver said
    EXPECT_FALSE(m.authenticated_data);  // the resolver set it, but the request had neither DO nor AD
    EXPECT_EQ(m.rcode, dnsmsg::kRcodeNameError);  // kept
    ASSERT_EQ(m.question.size(), 1u);
    EXPECT_EQ(m.question[0], q.question[0]);
    EXPECT_EQ(m.answer.size(), 1u);
    EXPECT_EQ(out.tag, "raw");
  }
  // One upstream exchange for each of the two modes.
  EXPECT_EQ(res->Calls(), 2u);
}

// A default EnhancerConfig has IPv6 off, so an AAAA question is answered with an empty success
// locally.
TEST(ResolverStage, AAAAWithoutIPv6IsAnsweredEmptyWithoutAskingUpstream) {
  auto res = std::make_shared<FakeResolver>();
  EnhancerConfig c;
  auto q = MakeQuery("a.test.", dnsmsg::kTypeAAAA, 7);
  auto out = RunChain(NewChainHandler(res, NewEnhancer(c)), q);
  ASSERT_FALSE(out.res.err);
  EXPECT_EQ(res->Calls(), 0u);
  EXPECT_EQ(out.res.msg->rcode, dnsmsg::kRcodeSuccess);
  EXPECT_TRUE(out.res.msg->authoritative);
  EXPECT_TRUE(out.res.msg->recursion_available);
  EXPECT_TRUE(out.res.msg->answer.empty());
  EXPECT_EQ(out.res.msg->question[0], q.question[0]);

  // With IPv6 on, the same AAAA question is forwarded.
  c.ipv6 = true;
  out = RunChain(NewChainHandler(res, NewEnhancer(c)), q);
  ASSERT_FALSE(out.res.err);
  EXPECT_EQ(res->Calls(), 1u);
}

TEST(ResolverStage, ErrorIsLoggedAtDebugAndPassedUp) {
  auto res = std::make_shared<FakeResolver>();
  res->fail = true;
  LogCapture logs;
  auto out = RunChain(NewChainHandler(res, NewEnhancer({})), MakeQuery("a.test.", dnsmsg::kTypeA));
  EXPECT_EQ(out.res.err.Text(), "boom");
  auto lines = logs.Drain();
  ASSERT_EQ(lines.size(), 1u);
  // The failure is logged once, as the question in zone-file text followed by "failed:" and the
  // error.
  EXPECT_EQ(lines[0], "[DNS Server] Exchange ;a.test.\tIN\t A failed: boom");
}

TEST(FakeIpStage, AnswersAddressQuestionsFromThePool) {
  auto res = std::make_shared<FakeResolver>();
  // Fake-ip mode with a TTL of 7, so the answer's TTL shows it came from this configuration.
  auto h = NewChainHandler(res, NewEnhancer(FakeIpConfig(false, 7)));
  LogCapture logs;
  auto q = MakeQuery("host1.example.com.", dnsmsg::kTypeA, 4660);
  auto first = RunChain(h, q);
  ASSERT_FALSE(first.res.err);
  const auto& m = *first.res.msg;
  EXPECT_EQ(m.id, 4660);
  EXPECT_TRUE(m.response && m.authoritative && m.recursion_available && m.recursion_desired);
  EXPECT_EQ(m.rcode, dnsmsg::kRcodeSuccess);
  ASSERT_EQ(m.answer.size(), 1u);
  EXPECT_EQ(m.answer[0].type, dnsmsg::kTypeA);
  EXPECT_EQ(m.answer[0].ttl, 7u);
  EXPECT_EQ(m.answer[0].rrclass, dnsmsg::kClassINET);
  EXPECT_EQ(m.answer[0].name, q.question[0].name);
  EXPECT_TRUE(InRange(m.answer[0], 198, 18));
  EXPECT_EQ(first.tag, "fakeip");

  auto second = RunChain(h, q);
  // The second query for the same name gets the same address and also never reaches the resolver.
  EXPECT_EQ(second.res.msg->answer[0].data, m.answer[0].data);  // stable per name
  EXPECT_EQ(res->Calls(), 0u);

  auto lines = logs.Drain();
  // Each A answer logs a line; only the first is checked, which names the host without its
  // trailing dot and the fake address.
  ASSERT_EQ(lines.size(), 2u);
  auto ip = std::get<dnsmsg::rdata::A>(m.answer[0].data).addr;
  EXPECT_EQ(lines[0],
            fmt::format("[DNS] host1.example.com -> fake-ip {}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]));
}

TEST(FakeIpStage, WhatItLeavesToTheResolver) {
  struct Case {
    std::string name;
    uint16_t type;
    bool upstream;
    size_t answers;
  };
  // In fake-ip mode, names excluded by the default filter and non-address types are forwarded,
  // while HTTPS, SVCB and (without IPv6) AAAA are answered empty locally.
  std::vector<Case> cases = {
      {"router.lan.", dnsmsg::kTypeA, true, 1},          // excluded by the filter
      {"time.windows.com.", dnsmsg::kTypeA, true, 1},    // excluded by the filter
      {"host1.example.com.", dnsmsg::kTypeMX, true, 1},  // not an address question
      {"host1.example.com.", dnsmsg::kTypeHTTPS, false, 0},
      {"host1.example.com.", dnsmsg::kTypeSVCB, false, 0},
      {"host1.example.com.", dnsmsg::kTypeAAAA, false, 0},  // no IPv6
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + dnsmsg::TypeToString(c.type));
    auto res = std::make_shared<FakeResolver>();
    auto out = RunChain(NewChainHandler(res, NewEnhancer(FakeIpConfig())), MakeQuery(c.name, c.type));
    ASSERT_FALSE(out.res.err);
    EXPECT_EQ(res->Calls(), c.upstream ? 1u : 0u);
    EXPECT_EQ(out.res.msg->answer.size(), c.answers);
    EXPECT_EQ(out.res.msg->rcode, dnsmsg::kRcodeSuccess);
    if (c.upstream) {
      EXPECT_TRUE(InRange(out.res.msg->answer[0], 192, 0));
      EXPECT_EQ(out.tag, "raw");
    }
  }
}

// Every answer made here clears the AD bit that the request set (dig sets it by default), and the
// empty ones carry a SOA with the fake-IP TTL (or a minute outside mode fake-ip) so that they can
// be cached; a forwarded answer keeps the upstream's AD.
TEST(LocalAnswers, ClearAdAndEmptyOnesCarryANegativeSoa) {
  struct Case {
    const char* label;
    EnhancerConfig cfg;
    std::string name;
    uint16_t type;
    bool upstream;
    size_t answers;
    uint32_t soa_ttl;  // 0: no SOA
  };
  // soa_ttl is the TTL of the expected negative SOA: 7, the fake-IP TTL, in fake-ip mode, and
  // kNegativeAnswerTtl in normal mode; locally answered AAAA, HTTPS and SVCB are all empty but
  // cached through it.
  const std::vector<Case> cases = {
      {"fake A", FakeIpConfig(false, 7), "host1.example.com.", dnsmsg::kTypeA, false, 1, 0},
      {"fake AAAA", FakeIpConfig(true, 7), "host1.example.com.", dnsmsg::kTypeAAAA, false, 1, 0},
      {"AAAA without IPv6", FakeIpConfig(false, 7), "host1.example.com.", dnsmsg::kTypeAAAA, false, 0, 7},
      {"HTTPS", FakeIpConfig(false, 7), "host1.example.com.", dnsmsg::kTypeHTTPS, false, 0, 7},
      {"SVCB", FakeIpConfig(false, 7), "host1.example.com.", dnsmsg::kTypeSVCB, false, 0, 7},
      {"filtered AAAA", FakeIpConfig(false, 7), "router.lan.", dnsmsg::kTypeAAAA, false, 0, 7},
      {"normal AAAA", EnhancerConfig{}, "host1.example.com.", dnsmsg::kTypeAAAA, false, 0,
       kNegativeAnswerTtl},
      {"forwarded", FakeIpConfig(false, 7), "host1.example.com.", dnsmsg::kTypeMX, true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto res = std::make_shared<FakeResolver>();
    auto q = MakeQuery(c.name, c.type);
    // The request sets AD, as dig does, so clearing it on local answers is observable.
    q.authenticated_data = true;
    auto out = RunChain(NewChainHandler(res, NewEnhancer(c.cfg)), q);
    ASSERT_FALSE(out.res.err);
    const auto& m = *out.res.msg;
    EXPECT_EQ(res->Calls(), c.upstream ? 1u : 0u);
    // Only the forwarded case keeps AD, and only because FakeResolver set it; every local answer
    // clears it.
    EXPECT_EQ(m.authenticated_data, c.upstream);  // FakeResolver's replies claim AD
    EXPECT_EQ(m.rcode, dnsmsg::kRcodeSuccess);
    EXPECT_EQ(m.answer.size(), c.answers);
    if (c.soa_ttl == 0) {
      EXPECT_TRUE(m.ns.empty());
    } else {
      EXPECT_EQ(m.ns, std::vector<dnsmsg::RR>{NegativeSoa(q.question[0].name, c.soa_ttl)});
    }
  }
}

// A PTR question about an address of the fake range is answered from the pool: the name the
// address stands for, with the fake TTL; an address of the range that is not handed out does not
// exist. Neither goes upstream, where these addresses mean nothing.
TEST(FakeIpStage, ReverseQuestionsAboutThePoolAreAnsweredFromIt) {
  auto res = std::make_shared<FakeResolver>();
  auto h = NewChainHandler(res, NewEnhancer(FakeIpConfig(true, 7)));
  // The mixed-case name is stored as lowercase: the PTR answers below give "host1.example.com.".
  auto a = RunChain(h, MakeQuery("Host1.Example.com.", dnsmsg::kTypeA));
  auto aaaa = RunChain(h, MakeQuery("v6.example.com.", dnsmsg::kTypeAAAA));
  ASSERT_EQ(a.res.msg->answer.size(), 1u);
  const auto v4 = std::get<dnsmsg::rdata::A>(a.res.msg->answer[0].data).addr;
  ASSERT_EQ(v4, (std::array<uint8_t, 4>{198, 18, 0, 4}));
  std::string v6_reverse;
  const auto v6 = std::get<dnsmsg::rdata::AAAA>(aaaa.res.msg->answer[0].data).addr;
  // Builds the ip6.arpa name from the last byte to the first, low nibble before high, so a byte
  // 0xfd gives "d.f.".
  for (size_t i = 16; i-- > 0;) v6_reverse += fmt::format("{:x}.{:x}.", v6[i] & 0xF, v6[i] >> 4);

  struct Case {
    std::string name;
    uint16_t rcode;
    std::string target;  // empty: no answer
    bool upstream;
  };
  // Reverse names match case-insensitively; an unassigned address inside the range gets NXDOMAIN,
  // while an address outside it, a label with a leading zero or a name with too few labels is
  // forwarded.
  const std::vector<Case> cases = {
      {"4.0.18.198.in-addr.arpa.", dnsmsg::kRcodeSuccess, "host1.example.com.", false},
      {"4.0.18.198.IN-ADDR.ARPA.", dnsmsg::kRcodeSuccess, "host1.example.com.", false},
      {v6_reverse + "ip6.arpa.", dnsmsg::kRcodeSuccess, "v6.example.com.", false},
      {"5.0.18.198.in-addr.arpa.", dnsmsg::kRcodeNameError, "", false},  // not handed out yet
      {"0.0.18.198.in-addr.arpa.", dnsmsg::kRcodeNameError, "", false},  // never handed out
      {"255.255.18.198.in-addr.arpa.", dnsmsg::kRcodeNameError, "", false},
      {"4.0.19.198.in-addr.arpa.", dnsmsg::kRcodeSuccess, "", true},   // outside the range
      {"04.0.18.198.in-addr.arpa.", dnsmsg::kRcodeSuccess, "", true},  // not an address
      {"0.18.198.in-addr.arpa.", dnsmsg::kRcodeSuccess, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = res->Calls();
    auto q = MakeQuery(c.name, dnsmsg::kTypePTR);
    q.authenticated_data = true;
    auto out = RunChain(h, q);
    ASSERT_FALSE(out.res.err);
    const auto& m = *out.res.msg;
    // The resolver is shared across cases, so the exchanges are counted as the difference from
    // before this case.
    EXPECT_EQ(res->Calls() - before, c.upstream ? 1u : 0u);
    // A forwarded reply is the resolver's, so nothing else here applies to it.
    if (c.upstream) continue;
    EXPECT_EQ(m.rcode, c.rcode);
    EXPECT_FALSE(m.authenticated_data);
    EXPECT_TRUE(m.authoritative);
    EXPECT_EQ(m.question, q.question);
    if (c.target.empty()) {
      EXPECT_TRUE(m.answer.empty());
      // NXDOMAIN for an unassigned fake address still carries a negative SOA with the fake TTL, so
      // it can be cached.
      EXPECT_EQ(m.ns, std::vector<dnsmsg::RR>{NegativeSoa(q.question[0].name, 7)});
      continue;
    }
    ASSERT_EQ(m.answer.size(), 1u);
    EXPECT_EQ(m.answer[0].type, dnsmsg::kTypePTR);
    EXPECT_EQ(m.answer[0].ttl, 7u);
    EXPECT_EQ(m.answer[0].name, q.question[0].name);
    EXPECT_EQ(std::get<dnsmsg::rdata::NameRD>(m.answer[0].data).target.ToText(), c.target);
  }
}

// IPv6 answers come from the fd fe pool, and unlike A answers they log nothing.
TEST(FakeIpStage, AAAAFromTheIPv6PoolWithoutLogLine) {
  auto res = std::make_shared<FakeResolver>();
  LogCapture logs;
  auto out = RunChain(NewChainHandler(res, NewEnhancer(FakeIpConfig(true))),
                      MakeQuery("v6.example.com.", dnsmsg::kTypeAAAA));
  ASSERT_FALSE(out.res.err);
  ASSERT_EQ(out.res.msg->answer.size(), 1u);
  const auto* v6 = std::get_if<dnsmsg::rdata::AAAA>(&out.res.msg->answer[0].data);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->addr[0], 0xfd);
  EXPECT_EQ(v6->addr[1], 0xfe);
  EXPECT_TRUE(logs.Drain().empty());
  EXPECT_EQ(res->Calls(), 0u);
}

// The answer echoes the requester's OPT unchanged, keeps the CHAOS class in the question, but
// gives the answer record class IN.
TEST(FakeIpStage, EchoesTheRequestsOptAndAnswersClassCHWithIN) {
  auto res = std::make_shared<FakeResolver>();
  auto h = NewChainHandler(res, NewEnhancer(FakeIpConfig()));
  auto q = MakeQuery("host2.example.com.", dnsmsg::kTypeA, 1, 4096, true);
  q.question[0].qclass = dnsmsg::kClassCHAOS;
  auto out = RunChain(h, q);
  ASSERT_FALSE(out.res.err);
  const auto* opt = out.res.msg->IsEdns0();
  ASSERT_TRUE(opt);
  EXPECT_EQ(*opt, q.extra[0]);
  EXPECT_EQ(out.res.msg->answer[0].rrclass, dnsmsg::kClassINET);
  EXPECT_EQ(out.res.msg->question[0].qclass, dnsmsg::kClassCHAOS);
}

// NewEnhancer keeps only what the mode uses: the IPv6 pool only with IPv6 on, a fake TTL at or
// below zero raised to 1, and outside fake-ip no pool, no skipper and a zero TTL.
TEST(Enhancer, NewEnhancerKeepsOnlyWhatTheModeUses) {
  auto c = FakeIpConfig(false);
  c.fake_ip_pool6 = MakePool("fdfe:dcba:9876::1/64");
  c.fake_ip_ttl = 0;
  auto e = NewEnhancer(c);
  EXPECT_FALSE(e->fake_ip_pool6);  // no IPv6
  EXPECT_EQ(e->fake_ip_ttl, 1);
  c.fake_ip_ttl = -5;
  EXPECT_EQ(NewEnhancer(c)->fake_ip_ttl, 1);
  c.ipv6 = true;
  EXPECT_TRUE(NewEnhancer(c)->fake_ip_pool6);
  c.enhanced_mode = kDnsNormal;
  e = NewEnhancer(c);
  EXPECT_FALSE(e->fake_ip_pool);
  EXPECT_FALSE(e->fake_ip_skipper);
  EXPECT_EQ(e->fake_ip_ttl, 0);

  // A zero TTL in the configuration reaches clients as 1.
  auto out = RunChain(NewChainHandler(std::make_shared<FakeResolver>(), NewEnhancer(FakeIpConfig(false, 0))),
                      MakeQuery("ttl.example.com.", dnsmsg::kTypeA));
  EXPECT_EQ(out.res.msg->answer[0].ttl, 1u);

  EXPECT_EQ(ModeString(kDnsNormal), "normal");
  EXPECT_EQ(ModeString(kDnsFakeIp), "fake-ip");
  EXPECT_EQ(ModeString(kDnsMapping), "redir-host");
  EXPECT_EQ(ModeString(kDnsHosts), "hosts");
  // A mode value outside the known ones gives "unknown".
  EXPECT_EQ(ModeString(static_cast<DnsMode>(9)), "unknown");
}

asio::awaitable<MsgResult> ServeOnce(ChainService& s, ConstMsgPtr q) {
  // ServeMsg gets an empty first argument; no test here depends on it.
  co_return co_await s.ServeMsg({}, q);
}

// Same pattern as RunChain: run on a private io_context until the coroutine ends.
MsgResult Serve(ChainService& s, const dnsmsg::Message& q) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, ServeOnce(s, std::make_shared<const dnsmsg::Message>(q)), asio::use_future);
  io.run();
  return fut.get();
}

TEST(ChainService, AddsOptForEdnsRequesters) {
  auto svc = NewChainService(std::make_shared<FakeResolver>(), NewEnhancer({}));
  struct Case {
    int edns;
    bool do_bit;
  };
  // Cases: no EDNS, EDNS with DO, EDNS without DO, and a requester offering only 100 bytes.
  for (auto c : std::vector<Case>{{0, false}, {4096, true}, {4096, false}, {100, false}}) {
    SCOPED_TRACE(c.edns);
    auto r = Serve(*svc, MakeQuery("a.test.", dnsmsg::kTypeA, 1, c.edns, c.do_bit));
    ASSERT_FALSE(r.err);
    const auto* opt = r.msg->IsEdns0();
    if (c.edns == 0) {
      EXPECT_FALSE(opt);
      continue;
    }
    ASSERT_TRUE(opt);
    // The added OPT always offers 1232 bytes, whatever size the requester offered, even 100.
    EXPECT_EQ(opt->UdpSize(), 1232);
    // DO is copied from the request, and the OPT is owned by the root name.
    EXPECT_EQ(opt->Do(), c.do_bit);
    EXPECT_EQ(opt->name, dnsmsg::Name());
  }
  dnsmsg::Message none;
  none.id = 3;
  auto r = Serve(*svc, none);
  // A message without questions is refused with an error instead of an answer.
  EXPECT_EQ(r.err.Text(), "at least one question is required");
}

TEST(ChainService, UdpTruncationUsesTheRequestersSizeNotTheAddedOpt) {
  // 60 records (about 1 kB) from the resolver; the requester offers 4096 with DO.
  class Big final : public Exchanger {
   public:
    asio::awaitable<MsgResult> ExchangeContext(async::Context, ConstMsgPtr q) override {
      auto m = std::make_shared<dnsmsg::Message>();
      // SetReply matches the request, so the only difference from a plain reply is the 60 answers.
      m->SetReply(*q);
      for (int i = 0; i < 60; ++i) {
        dnsmsg::RR rr;
        rr.name = q->question[0].name;
        rr.type = dnsmsg::kTypeA;
        rr.data = dnsmsg::rdata::A{{10, 0, 0, static_cast<uint8_t>(i)}};
        m->answer.push_back(rr);
      }
      co_return MsgResult{m, {}};
    }
  };
  // A real UDP listener on loopback, so truncation is decided by the server's own write path.
  const uint16_t port = testing::FreeLoopbackPort();
  ListenerHost host;
  host.ReCreateServer("127.0.0.1:" + std::to_string(port), std::make_shared<testing::TestListenConfig>(),
                      NewChainService(std::make_shared<Big>(), NewEnhancer({})));
  host.CurrentPair()->WaitBound();
  testing::UdpClient cl(port);
  auto got = cl.Exchange(MakeQuery("big.test.", dnsmsg::kTypeA, 1, 4096, true));
  host.ReCreateServer("", nullptr, nullptr);
  ASSERT_TRUE(got);
  // About 1 kB exceeds the 512 bytes of plain UDP, so the whole answer arriving untruncated shows
  // the requester's 4096 was honoured, even though the reply's OPT advertises 1232.
  EXPECT_FALSE(got->truncated);
  EXPECT_EQ(got->answer.size(), 60u);
  const auto* opt = got->IsEdns0();
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->UdpSize(), 1232);
  EXPECT_TRUE(opt->Do());
}

TEST(DnsContext, CarriesTheTagOfTheStageThatAnswered) {
  auto a = dns::NewDnsContext({});
  // The tag is empty until a stage sets one, and kDnsTypeFakeIp reads back as "fakeip".
  EXPECT_EQ(a.Type(), "");
  a.SetType(dns::DnsContext::kDnsTypeFakeIp);
  EXPECT_EQ(a.Type(), "fakeip");
}

// ---------------------------------------------------------------------------------------------
// hosts

std::shared_ptr<const Hosts> MakeHosts() {
  // nas.lan has two IPv4 and one IPv6 address; "+.media.lan" matches the name and its subdomains,
  // "*.v6.lan" only subdomains, and alias.lan shares nas.lan's first address.
  auto ip = [](const char* t) { return *netip::IpAddr::Parse(t); };
  auto h = Hosts::New({{"nas.lan", {ip("192.168.1.2"), ip("fd00::2"), ip("192.168.1.22")}},
                       {"+.media.lan", {ip("192.168.1.3")}},
                       {"*.v6.lan", {ip("fd00::4")}},
                       {"alias.lan", {ip("192.168.1.2")}}});
  EXPECT_TRUE(h) << h.error().Text();
  return *h;
}

// Renders each record as type and value so whole sections compare as strings: NameRD as PTR, SOA
// by its owner name, other types skipped.
std::vector<std::string> Records(const std::vector<dnsmsg::RR>& section) {
  std::vector<std::string> out;
  for (const auto& rr : section) {
    if (const auto* a = std::get_if<dnsmsg::rdata::A>(&rr.data)) {
      out.push_back("A " + netip::IpAddr::V4(a->addr).String());
    } else if (const auto* aaaa = std::get_if<dnsmsg::rdata::AAAA>(&rr.data)) {
      out.push_back("AAAA " + netip::IpAddr::V6(aaaa->addr).String());
    } else if (const auto* name = std::get_if<dnsmsg::rdata::NameRD>(&rr.data)) {
      out.push_back("PTR " + name->target.ToText());
    } else if (std::holds_alternative<dnsmsg::rdata::SOA>(rr.data)) {
      out.push_back("SOA " + rr.name.ToText());
    }
  }
  return out;
}

TEST(Hosts, AnswersFromTheTable) {
  const auto hosts = MakeHosts();
  using V = std::vector<std::string>;
  const struct {
    std::string name;
    uint16_t type;
    bool ipv6;
    // ANY lists the addresses in table order, and a PTR for a shared address gives the name
    // configured first, nas.lan rather than alias.lan.
    V answer, authority;  // answer empty and authority empty: passes on
  } cases[] = {
      {"nas.lan.", dnsmsg::kTypeA, true, {"A 192.168.1.2", "A 192.168.1.22"}, {}},
      {"NAS.Lan.", dnsmsg::kTypeAAAA, true, {"AAAA fd00::2"}, {}},
      {"nas.lan.", dnsmsg::kTypeANY, true, {"A 192.168.1.2", "AAAA fd00::2", "A 192.168.1.22"}, {}},
      // IPv6 off: no AAAA anywhere, so the name has nothing of that family.
      {"nas.lan.", dnsmsg::kTypeAAAA, false, {}, {"SOA nas.lan."}},
      {"nas.lan.", dnsmsg::kTypeANY, false, {"A 192.168.1.2", "A 192.168.1.22"}, {}},
      {"media.lan.", dnsmsg::kTypeA, true, {"A 192.168.1.3"}, {}},
      {"tv.media.lan.", dnsmsg::kTypeA, true, {"A 192.168.1.3"}, {}},
      {"tv.media.lan.", dnsmsg::kTypeAAAA, true, {}, {"SOA tv.media.lan."}},
      {"x.v6.lan.", dnsmsg::kTypeAAAA, true, {"AAAA fd00::4"}, {}},
      {"x.v6.lan.", dnsmsg::kTypeA, true, {}, {"SOA x.v6.lan."}},
      {"2.1.168.192.in-addr.arpa.", dnsmsg::kTypePTR, true, {"PTR nas.lan."}, {}},  // the first of two
      {"3.1.168.192.in-addr.arpa.", dnsmsg::kTypePTR, true, {"PTR media.lan."}, {}},
      {"2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa.",
       dnsmsg::kTypePTR,
       true,
       {"PTR nas.lan."},
       {}},
      // Passing on: other names, other types, "*." addresses (no host name), malformed reverse names.
      {"v6.lan.", dnsmsg::kTypeAAAA, true, {}, {}},
      {"other.lan.", dnsmsg::kTypeA, true, {}, {}},
      {"nas.lan.", dnsmsg::kTypeMX, true, {}, {}},
      {"4.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa.",
       dnsmsg::kTypePTR,
       true,
       {},
       {}},
      {"9.1.168.192.in-addr.arpa.", dnsmsg::kTypePTR, true, {}, {}},
      {"02.1.168.192.in-addr.arpa.", dnsmsg::kTypePTR, true, {}, {}},
      {"1.168.192.in-addr.arpa.", dnsmsg::kTypePTR, true, {}, {}},
  };
  for (const auto& c : cases) {
    auto q = MakeQuery(c.name, c.type, 77);
    // AD and CD are both set on the request, so the checks below show AD cleared and CD kept.
    q.authenticated_data = true;
    q.checking_disabled = true;
    auto m = HostsAnswer(*hosts, q, c.ipv6, 30);
    // No answer and no authority means HostsAnswer returns nothing, which leaves the question to
    // the later stages.
    if (c.answer.empty() && c.authority.empty()) {
      EXPECT_FALSE(m) << c.name << " " << c.type;
      continue;
    }
    ASSERT_TRUE(m) << c.name << " " << c.type;
    EXPECT_EQ(Records(m->answer), c.answer) << c.name << " " << c.type;
    EXPECT_EQ(Records(m->ns), c.authority) << c.name << " " << c.type;
    EXPECT_EQ(m->id, 77);
    EXPECT_EQ(m->rcode, dnsmsg::kRcodeSuccess);
    EXPECT_TRUE(m->response);
    EXPECT_TRUE(m->authoritative) << c.name;
    EXPECT_FALSE(m->authenticated_data) << c.name;
    EXPECT_TRUE(m->checking_disabled);
    ASSERT_EQ(m->question.size(), 1u);
    EXPECT_EQ(m->question[0].name.ToText(), c.name);
    for (const auto* section : {&m->answer, &m->ns}) {
      // Every record, answers and negative SOA alike, gets the TTL passed in, here 30.
      for (const auto& rr : *section) EXPECT_EQ(rr.ttl, 30u);
    }
  }
}

// In mode fake-ip a hosts name gets its configured address from the full path, and the packed
// path leaves it to the full one; other names still get fake addresses.
TEST(Hosts, ComeBeforeTheFakeIPStage) {
  auto res = std::make_shared<FakeResolver>();
  EnhancerConfig c = FakeIpConfig(true, 5);
  // Hosts are turned on in fake-ip mode, so a table name must win over a fake address.
  c.use_hosts = true;
  c.hosts = MakeHosts();
  const auto e = NewEnhancer(c);
  // hosts_ttl falls back to the fake-IP TTL of 5 when no hosts TTL is configured.
  EXPECT_EQ(e->hosts_ttl, 5);  // the fake-IP TTL when hosts-ttl is not set
  auto h = NewChainHandler(res, e);
  auto out = RunChain(h, MakeQuery("tv.media.lan.", dnsmsg::kTypeA));
  ASSERT_TRUE(out.res.msg);
  EXPECT_EQ(Records(out.res.msg->answer), std::vector<std::string>{"A 192.168.1.3"});
  EXPECT_EQ(out.tag, "hosts");
  // A name the table covers but has no A record for gets NODATA with a SOA, not a fake address.
  out = RunChain(h, MakeQuery("x.v6.lan.", dnsmsg::kTypeA));  // NODATA, not a fake address
  ASSERT_TRUE(out.res.msg);
  EXPECT_TRUE(out.res.msg->answer.empty());
  EXPECT_EQ(out.res.msg->ns.size(), 1u);
  out = RunChain(h, MakeQuery("other.example.", dnsmsg::kTypeA));
  ASSERT_TRUE(out.res.msg);
  EXPECT_TRUE(InRange(out.res.msg->answer.at(0), 198, 18));
  // All three queries were answered without the resolver.
  EXPECT_EQ(res->Calls(), 0u);

  // PackedPath answers straight from wire bytes; Reply tells whether it answered, and leaves a
  // hosts name to the full chain.
  PackedPath packed(res, e);
  std::string wire, reply;
  auto pack = [&](const char* name) {
    auto q = MakeQuery(name, dnsmsg::kTypeA);
    wire.clear();
    EXPECT_FALSE(q.Pack(wire));
    // Pack returns an error that tests false on success, and the query's wire form goes into wire.
    return packed.Reply(wire, reply);
  };
  EXPECT_FALSE(pack("tv.media.lan."));
  EXPECT_TRUE(pack("other.example."));
}

}  // namespace
}  // namespace ombrix::dns
