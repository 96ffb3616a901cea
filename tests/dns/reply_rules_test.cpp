// The reply rules in their two forms: what the packed form writes for a query of the common shape
// must be what the message form's reply packs to, for every header bit a requester can set.
#include "dns/reply_rules.h"

#include <gtest/gtest.h>

#include "support/messages.h"

namespace ombrix::dns {
namespace {

using dnsmsg::Message;

std::string Packed(const Message& m) {
  Message c = m;
  c.compress = true;
  return *c.Pack();
}

// Queries of the common shape with every combination of the bits a reply may copy, and names that
// share suffixes (letter case included) with the negative SOA's, whose compression the packed
// form must place where the packer does.
std::vector<Message> Queries() {
  std::vector<Message> out;
  for (int bits = 0; bits < 128; ++bits) {
    for (const char* name : {"a.example.", ".", "invalid.", "x.ombrix-dns.invalid.", "ombrix-dns.invalid.",
                             "hostmaster.ombrix-dns.invalid.", "a.hostmaster.ombrix-dns.invalid.",
                             "OMBRIX-DNS.invalid.", "hostmaster.ombrix-dns.example."}) {
      Message q = testing::Query(name, bits % 2 ? dnsmsg::kTypeA : dnsmsg::kTypeAAAA, 0x1000 + bits);
      q.recursion_desired = bits & 1;
      q.checking_disabled = bits & 2;
      q.authenticated_data = bits & 4;
      q.truncated = bits & 8;
      q.zero = bits & 16;
      if (bits & 32) q.extra.push_back(dnsmsg::NewOpt(static_cast<uint16_t>(600 + bits), bits & 64));
      out.push_back(std::move(q));
    }
  }
  return out;
}

TEST(ReplyRules, BothFormsWriteTheSameBytes) {
  const auto v4 = *netip::IpAddr::Parse("198.18.0.7");
  const auto v6 = *netip::IpAddr::Parse("fc00::7");
  for (const Message& q : Queries()) {
    const std::string wire = *q.Pack();
    auto pq = dnsmsg::ReadPlainQuery(wire);
    ASSERT_TRUE(pq) << q.question[0].ToText();
    const auto& ip = q.question[0].qtype == dnsmsg::kTypeA ? v4 : v6;
    std::string out;

    WriteFakeAnswer(*pq, ip, 42, out);
    auto fake = FakeAnswer(q, ip, 42);
    EXPECT_EQ(out, Packed(*fake)) << q.question[0].ToText() << " id " << q.id;
    EXPECT_FALSE(fake->authenticated_data);

    WriteEmptyAnswer(*pq, 42, out);
    auto empty = HandleMsgWithEmptyAnswer(q, 42);
    EXPECT_EQ(out, Packed(*empty)) << q.question[0].ToText() << " id " << q.id;
    EXPECT_FALSE(empty->authenticated_data);
    AppendReplyOpt(*pq, out);
    AddReplyOpt(q, *empty);
    EXPECT_EQ(out, Packed(*empty)) << q.id;
    EXPECT_EQ(UdpReplyLimit(pq->udp_size), UdpReplyLimit(q));
  }
}

// A stored reply (ID 0, the upstream's own header) made the reply to a request, as bytes and as a
// message; a NOTIFY keeps the reply's RD and CD, a QUERY takes the requester's. The upstream's AD
// reaches only a requester that asked with DO or AD.
TEST(ReplyRules, ResolvedReplyTakesTheRequestersIdOpcodeAndForAQueryItsRdCd) {
  Message stored = testing::Query("a.example.", dnsmsg::kTypeA, 0);
  stored.response = true;
  stored.recursion_available = true;
  stored.authenticated_data = true;
  stored.recursion_desired = true;
  stored.rcode = dnsmsg::kRcodeNameError;
  for (const Message& q : Queries()) {
    Message reply = stored;
    reply.question = q.question;
    MakeReplyTo(reply, q);
    EXPECT_EQ(reply.id, q.id);
    EXPECT_TRUE(reply.authoritative);
    EXPECT_EQ(reply.recursion_desired, q.recursion_desired);
    EXPECT_EQ(reply.checking_disabled, q.checking_disabled);
    EXPECT_FALSE(reply.truncated);
    const bool asked_do = q.IsEdns0() && q.IsEdns0()->Do();
    EXPECT_EQ(reply.authenticated_data, asked_do || q.authenticated_data) << q.id;
    EXPECT_EQ(reply.rcode, dnsmsg::kRcodeNameError);

    Message bare = stored;
    bare.question = q.question;
    std::string out = *bare.Pack();
    const std::string wire = *q.Pack();
    ShapeResolvedReply(*dnsmsg::ReadPlainQuery(wire), out);
    EXPECT_EQ(out, *reply.Pack()) << q.id;
  }
  Message notify = testing::Query("a.example.", dnsmsg::kTypeSOA, 9);
  notify.opcode = dnsmsg::kOpcodeNotify;
  notify.recursion_desired = false;
  Message reply = stored;
  MakeReplyTo(reply, notify);
  EXPECT_EQ(reply.opcode, dnsmsg::kOpcodeNotify);
  EXPECT_TRUE(reply.recursion_desired);
}

// What the answers without records made here claim: nothing validated (AD clear), and a negative
// answer that may be cached for the given TTL (a SOA owned by the question's name, RFC 2308).
TEST(ReplyRules, AnswersMadeHereClearAdAndCarryANegativeSoa) {
  auto q = testing::Query("Host.Example.", dnsmsg::kTypeHTTPS, 0x77);
  q.authenticated_data = true;
  q.checking_disabled = true;
  struct Case {
    std::shared_ptr<Message> reply;
    uint16_t rcode;
  };
  for (const auto& c : {Case{HandleMsgWithEmptyAnswer(q, 9), dnsmsg::kRcodeSuccess},
                        Case{NegativeAnswer(q, dnsmsg::kRcodeNameError, 9), dnsmsg::kRcodeNameError}}) {
    Message r;
    ASSERT_FALSE(Message::Unpack(Packed(*c.reply), r));
    EXPECT_FALSE(r.authenticated_data);
    EXPECT_TRUE(r.checking_disabled && r.authoritative && r.response);
    EXPECT_EQ(r.rcode, c.rcode);
    EXPECT_TRUE(r.answer.empty());
    ASSERT_EQ(r.ns.size(), 1u);
    EXPECT_EQ(r.ns[0].name, q.question[0].name);
    EXPECT_EQ(r.ns[0].type, dnsmsg::kTypeSOA);
    EXPECT_EQ(r.ns[0].ttl, 9u);
    const auto& soa = std::get<dnsmsg::rdata::SOA>(r.ns[0].data);
    EXPECT_EQ(soa.minimum, 9u);
    EXPECT_EQ(soa.mname.ToText(), "ombrix-dns.invalid.");
    EXPECT_EQ(soa.rname.ToText(), "hostmaster.ombrix-dns.invalid.");
  }

  auto ptr = PtrAnswer(q, *dnsmsg::Name::FromText("host.example."), 5);
  EXPECT_FALSE(ptr->authenticated_data);
  ASSERT_EQ(ptr->answer.size(), 1u);
  EXPECT_EQ(ptr->answer[0].ttl, 5u);

  // An rcode:// answer: the request echoed with the rcode, AD clear, everything else kept.
  q.extra.push_back(dnsmsg::NewOpt(1232, true));
  auto refused = RcodeAnswer(q, dnsmsg::kRcodeRefused);
  EXPECT_FALSE(refused->authenticated_data);
  EXPECT_TRUE(refused->response && refused->checking_disabled);
  EXPECT_EQ(refused->rcode, dnsmsg::kRcodeRefused);
  EXPECT_EQ(refused->extra, q.extra);
}

TEST(ReplyRules, EmptyAnswerAndServerFailureKeepTheRequestsQuestionOnly) {
  auto q = testing::Query("example.com.", dnsmsg::kTypeAAAA, 0x4242);
  q.checking_disabled = true;
  q.authenticated_data = true;
  q.answer = {testing::ARecord("example.com.", {1, 1, 1, 1})};
  q.extra.push_back(dnsmsg::NewOpt(1232, false));
  auto r = HandleMsgWithEmptyAnswer(q, kNegativeAnswerTtl);
  EXPECT_EQ(r->id, 0x4242);
  EXPECT_TRUE(r->response);
  EXPECT_TRUE(r->authoritative);
  EXPECT_TRUE(r->recursion_available);
  EXPECT_TRUE(r->recursion_desired);
  EXPECT_TRUE(r->checking_disabled);
  EXPECT_FALSE(r->authenticated_data);
  EXPECT_EQ(r->rcode, dnsmsg::kRcodeSuccess);
  ASSERT_EQ(r->question.size(), 1u);
  EXPECT_EQ(r->question[0], q.question[0]);
  EXPECT_TRUE(r->answer.empty() && r->extra.empty());
  EXPECT_EQ(r->ns, std::vector<dnsmsg::RR>{NegativeSoa(q.question[0].name, kNegativeAnswerTtl)});

  const Message fail = ServerFailureReply(q);
  EXPECT_EQ(fail.id, 0x4242);
  EXPECT_EQ(fail.rcode, dnsmsg::kRcodeServerFailure);
  EXPECT_FALSE(fail.authoritative);
  EXPECT_EQ(fail.question, q.question);
  EXPECT_TRUE(fail.answer.empty() && fail.extra.empty());
}

}  // namespace
}  // namespace ombrix::dns
