#include <gtest/gtest.h>

#include "async/runtime.h"
#include "dns/dns_test_util.h"
#include "dns/upstream/disable_types.h"
#include "dns/upstream/edns0_subnet.h"
#include "dns/upstream/rcode.h"
#include "dns/upstream/wrap.h"
#include "support/ask.h"

namespace ombrix::dns {
namespace {

using namespace std::chrono_literals;
using testutil::AAAARecord;
using testutil::ARecord;
using testutil::FakeClient;
using testutil::Query;
using testutil::QueryPtr;
using testutil::RunSync;

const dnsmsg::rdata::EdnsOption* FindEcs(const dnsmsg::Message& m) {
  const auto* opt = m.IsEdns0();
  if (!opt) return nullptr;
  for (const auto& o : std::get<dnsmsg::rdata::OPT>(opt->data).options) {
    if (o.code == dnsmsg::kEdns0Subnet) return &o;
  }
  return nullptr;
}

netip::IpPrefix Prefix(const char* text) {
  return *netip::IpPrefix::Parse(text);
}

class Decorators : public ::testing::Test {
 protected:
  async::Runtime rt_{2};
  std::shared_ptr<FakeClient> upstream_ = std::make_shared<FakeClient>(
      "udp://192.0.2.53:53", 0ms,
      testutil::ReplyWith(dnsmsg::kRcodeSuccess, {ARecord("example.com.", {1, 2, 3, 4}),
                                                  AAAARecord("example.com.", {0x20, 0x01, 0x0d, 0xb8})}));
  MsgResult Ask(const ClientPtr& c, ConstMsgPtr q) {
    return ombrix::testing::Ask(rt_.Next(), *c, std::move(q), async::Context::Background());
  }
};

TEST_F(Decorators, RcodeClientEchoesQueryWithItsRcode) {
  auto c = NewRcodeClient("refused");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Address(), "rcode://refused");
  auto q = Query("anything.example.", dnsmsg::kTypeMX, 0x0bad);
  auto qp = std::make_shared<const dnsmsg::Message>(q);
  auto r = Ask(*c, qp);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.msg->rcode, dnsmsg::kRcodeRefused);
  EXPECT_TRUE(r.msg->response);
  EXPECT_EQ(r.msg->id, 0x0bad);
  EXPECT_EQ(r.msg->question, q.question);
  EXPECT_TRUE(r.msg->answer.empty());
  EXPECT_EQ(*qp, q);  // the caller's query is untouched

  const std::pair<const char*, uint16_t> names[] = {{"success", 0},         {"format_error", 1},
                                                    {"server_failure", 2},  {"name_error", 3},
                                                    {"not_implemented", 4}, {"refused", 5}};
  for (auto [name, code] : names) {
    auto rc = NewRcodeClient(name);
    ASSERT_TRUE(rc.ok()) << name;
    EXPECT_EQ((*rc)->Rcode(), code);
  }
  for (const char* bad : {"Refused", "", "refused ", "servfail"}) {
    auto rc = NewRcodeClient(bad);
    ASSERT_FALSE(rc.ok());
    EXPECT_EQ(rc.error().Text(), std::string("unsupported RCode type: ") + bad);
  }
}

TEST(SetEdns0Subnet, WireFormTruncatesToPrefixOctets) {
  struct Case {
    const char* prefix;
    std::string want;
  } cases[] = {
      {"1.2.3.4/32", std::string("\x00\x01\x20\x00\x01\x02\x03\x04", 8)},
      {"1.2.3.0/24", std::string("\x00\x01\x18\x00\x01\x02\x03", 7)},
      {"1.2.3.255/20", std::string("\x00\x01\x14\x00\x01\x02\x00", 7)},  // bits past the prefix cleared
      {"10.0.0.0/0", std::string("\x00\x01\x00\x00", 4)},
      {"2001:db8:aaaa:bbff::/56", std::string("\x00\x02\x38\x00\x20\x01\x0d\xb8\xaa\xaa\xbb", 11)},
  };
  for (const auto& c : cases) EXPECT_EQ(Edns0SubnetData(Prefix(c.prefix)), c.want) << c.prefix;
}

TEST(SetEdns0Subnet, AddsRecordOrOptionAndOverridesOnlyWhenAsked) {
  // No OPT record: one is appended with payload 0 and the option.
  auto m = Query("example.com.", dnsmsg::kTypeA);
  m.extra.push_back(ARecord("glue.example.", {9, 9, 9, 9}));
  EXPECT_TRUE(SetEdns0Subnet(m, Prefix("1.2.3.4/32"), false));
  ASSERT_EQ(m.extra.size(), 2u);
  EXPECT_EQ(m.extra[1].type, dnsmsg::kTypeOPT);
  EXPECT_EQ(m.extra[1].rrclass, 0);
  EXPECT_EQ(m.extra[1].ttl, 0u);
  ASSERT_NE(FindEcs(m), nullptr);
  EXPECT_EQ(FindEcs(m)->data, Edns0SubnetData(Prefix("1.2.3.4/32")));

  // An OPT record with other options: the option is appended after them.
  auto m2 = Query("example.com.", dnsmsg::kTypeA);
  m2.extra.push_back(dnsmsg::NewOpt(1232, true));
  std::get<dnsmsg::rdata::OPT>(m2.extra[0].data).options.push_back({10, "cookie12"});
  EXPECT_TRUE(SetEdns0Subnet(m2, Prefix("1.2.3.0/24"), false));
  const auto& opts = std::get<dnsmsg::rdata::OPT>(m2.extra[0].data).options;
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[0].code, 10);
  EXPECT_EQ(opts[1].code, dnsmsg::kEdns0Subnet);
  EXPECT_EQ(m2.extra[0].UdpSize(), 1232);

  // A present option stays unless override is on.
  auto before = m2;
  EXPECT_FALSE(SetEdns0Subnet(m2, Prefix("5.6.7.0/24"), false));
  EXPECT_EQ(m2, before);
  EXPECT_TRUE(SetEdns0Subnet(m2, Prefix("5.6.7.0/24"), true));
  EXPECT_EQ(FindEcs(m2)->data, Edns0SubnetData(Prefix("5.6.7.0/24")));
  EXPECT_EQ(std::get<dnsmsg::rdata::OPT>(m2.extra[0].data).options.size(), 2u);
}

TEST_F(Decorators, Edns0SubnetWorksOnACopy) {
  struct Case {
    Params params;
    const char* want;  // prefix expected on the wire, or nullptr for no decorator
  } cases[] = {
      {{{"ecs", "1.2.3.4"}}, "1.2.3.4/32"},
      {{{"ecs", "2001:db8::/56"}}, "2001:db8::/56"},
      {{{"ecs", "fe80::1%eth0"}}, "fe80::1/128"},
      {{{"ecs", "1.2.3.0/24"}, {"ecs-override", "true"}}, "1.2.3.0/24"},
      {{{"ecs", ""}}, nullptr},
      {{{"ecs", "not-an-ip"}}, nullptr},
      {{{"ecs-override", "true"}}, nullptr},
  };
  for (const auto& c : cases) {
    ClientPtr wrapped = WrapClientWithEdns0Subnet(upstream_, c.params);
    if (!c.want) {
      EXPECT_EQ(wrapped, upstream_);
      continue;
    }
    auto* ecs = dynamic_cast<ClientWithEdns0Subnet*>(wrapped.get());
    ASSERT_NE(ecs, nullptr);
    EXPECT_EQ(ecs->Address(), upstream_->Address());
    auto q = QueryPtr("example.com.", dnsmsg::kTypeA);
    const dnsmsg::Message original = *q;
    auto r = Ask(wrapped, q);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(*q, original);
    auto sent = upstream_->LastQuery();
    ASSERT_NE(sent, q);
    ASSERT_NE(FindEcs(*sent), nullptr);
    EXPECT_EQ(FindEcs(*sent)->data, Edns0SubnetData(Prefix(c.want))) << c.want;
  }
}

TEST_F(Decorators, Edns0SubnetOverrideDecidesAboutAQueryOption) {
  dnsmsg::Message q = Query("example.com.", dnsmsg::kTypeA);
  SetEdns0Subnet(q, Prefix("9.9.9.0/24"), false);
  auto qp = std::make_shared<const dnsmsg::Message>(q);

  Ask(WrapClientWithEdns0Subnet(upstream_, {{"ecs", "1.2.3.0/24"}}), qp);
  EXPECT_EQ(FindEcs(*upstream_->LastQuery())->data, Edns0SubnetData(Prefix("9.9.9.0/24")));
  Ask(WrapClientWithEdns0Subnet(upstream_, {{"ecs", "1.2.3.0/24"}, {"ecs-override", "TRUE"}}), qp);
  EXPECT_EQ(FindEcs(*upstream_->LastQuery())->data, Edns0SubnetData(Prefix("9.9.9.0/24")));
  Ask(WrapClientWithEdns0Subnet(upstream_, {{"ecs", "1.2.3.0/24"}, {"ecs-override", "true"}}), qp);
  EXPECT_EQ(FindEcs(*upstream_->LastQuery())->data, Edns0SubnetData(Prefix("1.2.3.0/24")));
  EXPECT_EQ(*qp, q);
}

TEST_F(Decorators, DisableTypesAnswersLocallyAndStripsReplies) {
  auto upstream_all = std::make_shared<FakeClient>("udp://192.0.2.53:53", 0ms, [](const dnsmsg::Message& q) {
    auto m = std::make_shared<dnsmsg::Message>();
    m->SetReply(q);
    m->answer = {ARecord("example.com.", {1, 2, 3, 4}), AAAARecord("example.com.", {1}),
                 ARecord("example.com.", {5, 6, 7, 8})};
    m->ns = {AAAARecord("ns.example.", {2})};
    m->extra = {AAAARecord("glue.example.", {3}), ARecord("glue.example.", {4, 4, 4, 4})};
    return MsgResult{m, {}};
  });
  ClientPtr c = WrapClientWithDisableTypes(upstream_all, {{"disable-ipv6", "true"}});
  ASSERT_NE(dynamic_cast<ClientWithDisableTypes*>(c.get()), nullptr);

  auto aaaa = Ask(c, QueryPtr("example.com.", dnsmsg::kTypeAAAA, 77));
  ASSERT_TRUE(aaaa.err.ok());
  EXPECT_EQ(aaaa.msg->id, 77);
  EXPECT_EQ(aaaa.msg->rcode, dnsmsg::kRcodeSuccess);
  EXPECT_TRUE(aaaa.msg->authoritative);
  EXPECT_TRUE(aaaa.msg->answer.empty());
  EXPECT_EQ(upstream_all->calls.load(), 0);

  auto a = Ask(c, QueryPtr("example.com.", dnsmsg::kTypeA));
  ASSERT_TRUE(a.err.ok());
  EXPECT_EQ(upstream_all->calls.load(), 1);
  ASSERT_EQ(a.msg->answer.size(), 2u);
  EXPECT_EQ(std::get<dnsmsg::rdata::A>(a.msg->answer[0].data).addr, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(std::get<dnsmsg::rdata::A>(a.msg->answer[1].data).addr, (std::array<uint8_t, 4>{5, 6, 7, 8}));
  EXPECT_TRUE(a.msg->ns.empty());
  ASSERT_EQ(a.msg->extra.size(), 1u);
  EXPECT_EQ(a.msg->extra[0].type, dnsmsg::kTypeA);
}

TEST_F(Decorators, DisableTypesKeysAndErrors) {
  struct Case {
    Params params;
    std::set<uint16_t> want;  // empty: not wrapped
  } cases[] = {
      {{{"disable-ipv4", "true"}}, {dnsmsg::kTypeA}},
      {{{"disable-ipv4", "True"}, {"disable-ipv6", "1"}}, {}},
      {{{"disable-qtype-65", "true"}, {"disable-ipv6", "true"}}, {dnsmsg::kTypeHTTPS, dnsmsg::kTypeAAAA}},
      {{{"disable-qtype-65536", "true"},
        {"disable-qtype-x", "true"},
        {"disable-qtype-", "true"},
        {"disable-qtype--1", "true"},
        {"disable-qtype-65280", "true"}},
       {}},
  };
  for (const auto& c : cases) {
    ClientPtr w = WrapClientWithDisableTypes(upstream_, c.params);
    if (c.want.empty()) {
      EXPECT_EQ(w, upstream_);
    } else {
      auto* d = dynamic_cast<ClientWithDisableTypes*>(w.get());
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->Types(), c.want);
    }
  }

  // Type 65 answered empty, without the upstream.
  ClientPtr c = WrapClientWithDisableTypes(upstream_, {{"disable-qtype-65", "true"}});
  auto r = Ask(c, QueryPtr("example.com.", dnsmsg::kTypeHTTPS));
  EXPECT_TRUE(r.msg->answer.empty());
  EXPECT_EQ(upstream_->calls.load(), 0);

  // An error passes through unfiltered, reply included.
  auto failing = std::make_shared<FakeClient>("udp://192.0.2.1:53", 0ms, [](const dnsmsg::Message& q) {
    auto m = std::make_shared<dnsmsg::Message>();
    m->SetReply(q);
    m->answer = {AAAARecord("example.com.", {1})};
    return MsgResult{m, Error::New("dns: short read")};
  });
  auto fr = Ask(WrapClientWithDisableTypes(failing, {{"disable-ipv6", "true"}}), QueryPtr("example.com.", 1));
  EXPECT_EQ(fr.err.Text(), "dns: short read");
  ASSERT_NE(fr.msg, nullptr);
  EXPECT_EQ(fr.msg->answer.size(), 1u);
}

TEST_F(Decorators, RewrapOrdersAndReplacesDecorators) {
  ClientPtr transport = std::make_shared<FakeClient>("udp://192.0.2.53:53", 0ms, testutil::ReplyWith(0));
  ClientPtr c = RewrapClient(transport, {{"ecs", "1.2.3.0/24"}, {"disable-ipv4", "true"}});
  EXPECT_EQ(c->Address(), "udp://192.0.2.53:53");
  auto* outer = dynamic_cast<ClientWithDisableTypes*>(c.get());
  ASSERT_NE(outer, nullptr);
  auto* mid = dynamic_cast<ClientWithEdns0Subnet*>(outer->Unwrap().get());
  ASSERT_NE(mid, nullptr);
  EXPECT_EQ(mid->Unwrap(), transport);

  ClientPtr again = RewrapClient(c, {{"ecs", "5.6.7.0/24"}});
  auto* ecs = dynamic_cast<ClientWithEdns0Subnet*>(again.get());
  ASSERT_NE(ecs, nullptr);
  EXPECT_EQ(ecs->Prefix(), Prefix("5.6.7.0/24"));
  EXPECT_EQ(ecs->Unwrap(), transport);

  EXPECT_EQ(RewrapClient(again, {}), transport);

  // A disabled type is answered before the client-subnet option would be added.
  ClientPtr both = RewrapClient(upstream_, {{"ecs", "1.2.3.4"}, {"disable-ipv4", "true"}});
  Ask(both, QueryPtr("example.com.", dnsmsg::kTypeA));
  EXPECT_EQ(upstream_->calls.load(), 0);
  Ask(both, QueryPtr("example.com.", dnsmsg::kTypeAAAA));
  ASSERT_EQ(upstream_->calls.load(), 1);
  EXPECT_NE(FindEcs(*upstream_->LastQuery()), nullptr);
}

}  // namespace
}  // namespace ombrix::dns
