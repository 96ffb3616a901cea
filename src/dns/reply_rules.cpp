#include "dns/reply_rules.h"

#include <array>

namespace ombrix::dns {

namespace {

using dnsmsg::Message;

// Big-endian fields gathered in a small buffer and appended at once.
class Fields {
 public:
  Fields& U16(uint16_t v) {
    buf_[n_++] = static_cast<char>(v >> 8);
    buf_[n_++] = static_cast<char>(v);
    return *this;
  }
  Fields& U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v)); }
  void AppendTo(std::string& out) const { out.append(buf_.data(), n_); }

 private:
  std::array<char, 16> buf_{};
  size_t n_ = 0;
};

void PutHeader(std::string& out, const dnsmsg::PlainQuery& q, uint16_t flags, uint16_t an, uint16_t ar) {
  Fields().U16(q.id).U16(flags).U16(1).U16(an).U16(0).U16(ar).AppendTo(out);
}

void PutU16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v);
}

uint16_t U16At(const std::string& w, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(w[at]) << 8 | static_cast<uint8_t>(w[at + 1]));
}

// The reply's question: the request's first one, none when it has none.
void QuestionOf(Message& reply, const Message& request) {
  reply.question.clear();
  if (!request.question.empty()) reply.question.push_back(request.question.front());
}

}  // namespace

// The decoded-message form.

void MakeReplyTo(Message& reply, const Message& request) {
  reply.id = request.id;
  const auto* opt = request.IsEdns0();
  reply.SetFlags(ResolvedReplyFlags(reply.Flags(), request.Flags(), opt && opt->Do()));
  QuestionOf(reply, request);
}

std::shared_ptr<Message> FakeAnswer(const Message& request, const netip::IpAddr& ip, uint32_t ttl) {
  auto msg = std::make_shared<Message>(request);
  const dnsmsg::Question& q = request.question.front();
  dnsmsg::RR rr;
  rr.name = q.name;
  rr.type = q.qtype == dnsmsg::kTypeA ? dnsmsg::kTypeA : dnsmsg::kTypeAAAA;
  rr.rrclass = dnsmsg::kClassINET;
  rr.ttl = ttl;
  if (rr.type == dnsmsg::kTypeA) {
    rr.data = dnsmsg::rdata::A{ip.As4()};
  } else {
    rr.data = dnsmsg::rdata::AAAA{ip.As16()};
  }
  msg->answer.assign(1, std::move(rr));
  for (auto& x : msg->ns) x.ttl = ttl;
  for (auto& x : msg->extra) {
    if (x.type != dnsmsg::kTypeOPT) x.ttl = ttl;
  }
  msg->SetFlags(FakeAnswerFlags(request.Flags()));
  QuestionOf(*msg, request);
  return msg;
}

std::shared_ptr<Message> HandleMsgWithEmptyAnswer(const Message& request) {
  auto msg = std::make_shared<Message>();
  msg->id = request.id;
  msg->SetFlags(EmptyAnswerFlags(request.Flags()));
  QuestionOf(*msg, request);
  return msg;
}

std::shared_ptr<Message> LocalAnswer(const Message& request, std::vector<dnsmsg::RR> answer,
                                     std::vector<dnsmsg::RR> authority) {
  auto msg = HandleMsgWithEmptyAnswer(request);
  msg->answer = std::move(answer);
  msg->ns = std::move(authority);
  return msg;
}

dnsmsg::RR LocalSoa(const dnsmsg::Name& name, uint32_t ttl) {
  dnsmsg::RR rr;
  rr.name = name;
  rr.type = dnsmsg::kTypeSOA;
  rr.rrclass = dnsmsg::kClassINET;
  rr.ttl = ttl;
  dnsmsg::rdata::SOA soa;
  // No zone stands behind a local answer: names under localhost. say so and reach nobody.
  soa.mname = *dnsmsg::Name::FromText("localhost.");
  soa.rname = *dnsmsg::Name::FromText("nobody.localhost.");
  soa.serial = 1;
  soa.refresh = 3600;
  soa.retry = 600;
  soa.expire = 86400;
  soa.minimum = ttl;
  rr.data = std::move(soa);
  return rr;
}

Message ServerFailureReply(const Message& request) {
  Message m;
  m.SetRcode(request, dnsmsg::kRcodeServerFailure);
  return m;
}

Message HeaderReply(const dnsmsg::Header& request, uint8_t opcode, uint16_t rcode) {
  Message m;
  m.id = request.id;
  m.SetFlags(HeaderReplyFlags(request.flags, opcode, rcode));
  return m;
}

void AddReplyOpt(const Message& request, Message& reply) {
  if (const auto* opt = request.IsEdns0(); opt && !reply.IsEdns0()) {
    dnsmsg::RR rr = dnsmsg::NewOpt(kReplyUdpPayload, false);
    rr.ttl = ReplyOptTtl(opt->Do());
    reply.extra.push_back(std::move(rr));
  }
}

size_t UdpReplyLimit(const Message& request) {
  const auto* opt = request.IsEdns0();
  return UdpReplyLimit(opt ? opt->UdpSize() : uint16_t{0});
}

// The packed form.

void ShapeResolvedReply(const dnsmsg::PlainQuery& query, std::string& out) {
  PutU16(out, 0, query.id);
  PutU16(out, 2, ResolvedReplyFlags(U16At(out, 2), query.flags, query.do_bit));
}

void WriteFakeAnswer(const dnsmsg::PlainQuery& q, const netip::IpAddr& ip, uint32_t ttl, std::string& out) {
  out.clear();
  PutHeader(out, q, FakeAnswerFlags(q.flags), 1, q.opt.empty() ? 0 : 1);
  out.append(q.question);
  // The owner is the question's name, which the packer writes as a pointer to it (the root stays
  // a single zero byte).
  if (q.name.size() > 1) {
    Fields().U16(0xC000 | dnsmsg::kHeaderLen).AppendTo(out);
  } else {
    out.push_back('\0');
  }
  const uint16_t type = q.qtype == dnsmsg::kTypeA ? dnsmsg::kTypeA : dnsmsg::kTypeAAAA;
  const uint16_t rdlen = type == dnsmsg::kTypeA ? 4 : 16;
  Fields().U16(type).U16(dnsmsg::kClassINET).U32(ttl).U16(rdlen).AppendTo(out);
  const auto& a = ip.As16();  // an IPv4 address is its last four bytes
  out.append(reinterpret_cast<const char*>(a.data()) + (16 - rdlen), rdlen);
  out.append(q.opt);
}

void WriteEmptyAnswer(const dnsmsg::PlainQuery& q, std::string& out) {
  out.clear();
  PutHeader(out, q, EmptyAnswerFlags(q.flags), 0, 0);
  out.append(q.question);
}

void AppendReplyOpt(const dnsmsg::PlainQuery& q, std::string& out) {
  if (q.opt.empty()) return;
  PutU16(out, 10, static_cast<uint16_t>(U16At(out, 10) + 1));
  out.push_back('\0');
  Fields().U16(dnsmsg::kTypeOPT).U16(kReplyUdpPayload).U32(ReplyOptTtl(q.do_bit)).U16(0).AppendTo(out);
}

}  // namespace ombrix::dns
