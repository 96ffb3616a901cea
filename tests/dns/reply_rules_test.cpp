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

// Queries of the common shape with every combination of the bits a reply may copy.
std::vector<Message> Queries() {
  std::vector<Message> out;
  for (int bits = 0; bits < 64; ++bits) {
    for (const char* name : {"a.example.", "."}) {
      Message q = testing::Query(name, bits % 2 ? dnsmsg::kTypeA : dnsmsg::kTypeAAAA, 0x1000 + bits);
      q.recursion_desired = bits & 1;
      q.checking_disabled = bits & 2;
      q.authenticated_data = bits & 4;
      q.truncated = bits & 8;
      q.zero = bits & 16;
      if (bits & 32) q.extra.push_back(dnsmsg::NewOpt(static_cast<uint16_t>(600 + bits), bits & 4));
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
    EXPECT_EQ(out, Packed(*FakeAnswer(q, ip, 42))) << q.question[0].ToText() << " id " << q.id;

    WriteEmptyAnswer(*pq, out);
    auto empty = HandleMsgWithEmptyAnswer(q);
    EXPECT_EQ(out, Packed(*empty)) << q.id;
    AppendReplyOpt(*pq, out);
    AddReplyOpt(q, *empty);
    EXPECT_EQ(out, Packed(*empty)) << q.id;
    EXPECT_EQ(UdpReplyLimit(pq->udp_size), UdpReplyLimit(q));
  }
}

// A stored reply (ID 0, the upstream's own header) made the reply to a request, as bytes and as a
// message; a NOTIFY keeps the reply's RD and CD, a QUERY takes the requester's.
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
    EXPECT_TRUE(reply.authenticated_data);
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

TEST(ReplyRules, EmptyAnswerAndServerFailureKeepTheRequestsQuestionOnly) {
  auto q = testing::Query("example.com.", dnsmsg::kTypeAAAA, 0x4242);
  q.checking_disabled = true;
  q.authenticated_data = true;
  q.answer = {testing::ARecord("example.com.", {1, 1, 1, 1})};
  q.extra.push_back(dnsmsg::NewOpt(1232, false));
  auto r = HandleMsgWithEmptyAnswer(q);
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
  EXPECT_TRUE(r->answer.empty() && r->ns.empty() && r->extra.empty());

  const Message fail = ServerFailureReply(q);
  EXPECT_EQ(fail.id, 0x4242);
  EXPECT_EQ(fail.rcode, dnsmsg::kRcodeServerFailure);
  EXPECT_FALSE(fail.authoritative);
  EXPECT_EQ(fail.question, q.question);
  EXPECT_TRUE(fail.answer.empty() && fail.extra.empty());
}

}  // namespace
}  // namespace ombrix::dns
