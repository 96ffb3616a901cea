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

// The negative SOA's names and timers; the TTL and MINIMUM come from the caller.
constexpr std::string_view kSoaMname("\x0aombrix-dns\x07invalid\x00", 20);
constexpr std::string_view kSoaRname("\x0ahostmaster\x0aombrix-dns\x07invalid\x00", 31);
constexpr uint32_t kSoaSerial = 1, kSoaRefresh = 3600, kSoaRetry = 600, kSoaExpire = 86400;

// The name suffixes written so far, for the packed form's compression, which must point where the
// message packer would (dnsmsg's Packer: the longest suffix already written, compared byte for
// byte, becomes a pointer; the labels before it go out in full and join the table).
class Suffixes {
 public:
  // A name already in `out` at `at`, written in full.
  void AddWritten(size_t at, std::string_view wire) {
    for (size_t i = 0; wire[i] != 0; i += 1 + static_cast<uint8_t>(wire[i])) Add(at + i, wire.substr(i));
  }
  // Appends the well-formed uncompressed name `wire` to `out` as the packer would.
  void Put(std::string& out, std::string_view wire) {
    size_t hit = wire.size() - 1;  // the root: nothing before it matched
    uint16_t target = 0;
    for (size_t i = 0; wire[i] != 0 && hit == wire.size() - 1; i += 1 + static_cast<uint8_t>(wire[i])) {
      for (size_t j = 0; j < n_; ++j) {
        if (table_[j].wire == wire.substr(i)) {
          hit = i;
          target = table_[j].at;
          break;
        }
      }
    }
    const size_t at = out.size();
    for (size_t i = 0; i < hit; i += 1 + static_cast<uint8_t>(wire[i])) Add(at + i, wire.substr(i));
    out.append(wire.substr(0, hit));
    if (hit == wire.size() - 1) {
      out.push_back('\0');
    } else {
      Fields().U16(static_cast<uint16_t>(0xC000 | target)).AppendTo(out);
    }
  }

 private:
  struct Entry {
    size_t at;
    std::string_view wire;
  };
  void Add(size_t at, std::string_view wire) {
    if (at < 0x4000 && n_ < table_.size()) table_[n_++] = Entry{at, wire};
  }
  // A question's name has at most 127 labels, the SOA's names five more.
  std::array<Entry, 136> table_{};
  size_t n_ = 0;
};

// The reply's question: the request's first one, none when it has none.
void QuestionOf(Message& reply, const Message& request) {
  reply.question.clear();
  if (!request.question.empty()) reply.question.push_back(request.question.front());
}

std::shared_ptr<Message> EmptyReply(const Message& request, uint16_t rcode, uint32_t soa_ttl) {
  auto msg = std::make_shared<Message>();
  msg->id = request.id;
  msg->SetFlags(EmptyAnswerFlags(request.Flags(), rcode));
  QuestionOf(*msg, request);
  if (!msg->question.empty()) msg->ns.push_back(NegativeSoa(msg->question.front().name, soa_ttl));
  return msg;
}

}  // namespace

dnsmsg::RR NegativeSoa(const dnsmsg::Name& owner, uint32_t ttl) {
  return dnsmsg::RR{owner, dnsmsg::kTypeSOA, dnsmsg::kClassINET, ttl,
                    dnsmsg::rdata::SOA{dnsmsg::Name::FromWire(std::string(kSoaMname)),
                                       dnsmsg::Name::FromWire(std::string(kSoaRname)), kSoaSerial,
                                       kSoaRefresh, kSoaRetry, kSoaExpire, ttl}};
}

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

std::shared_ptr<Message> HandleMsgWithEmptyAnswer(const Message& request, uint32_t soa_ttl) {
  return EmptyReply(request, dnsmsg::kRcodeSuccess, soa_ttl);
}

std::shared_ptr<Message> NegativeAnswer(const Message& request, uint16_t rcode, uint32_t soa_ttl) {
  return EmptyReply(request, rcode, soa_ttl);
}

std::shared_ptr<Message> RcodeAnswer(const Message& request, uint16_t rcode) {
  auto msg = std::make_shared<Message>(request);
  msg->response = true;
  msg->authenticated_data = false;
  msg->rcode = rcode;
  return msg;
}

std::shared_ptr<Message> PtrAnswer(const Message& request, const dnsmsg::Name& target, uint32_t ttl) {
  auto msg = std::make_shared<Message>();
  msg->id = request.id;
  msg->SetFlags(EmptyAnswerFlags(request.Flags()));
  QuestionOf(*msg, request);
  if (!msg->question.empty()) {
    msg->answer.push_back(dnsmsg::RR{msg->question.front().name, dnsmsg::kTypePTR, dnsmsg::kClassINET, ttl,
                                     dnsmsg::rdata::NameRD{target}});
  }
  return msg;
}

std::shared_ptr<Message> LocalAnswer(const Message& request, std::vector<dnsmsg::RR> answer,
                                     std::vector<dnsmsg::RR> authority) {
  auto msg = std::make_shared<Message>();
  msg->id = request.id;
  msg->SetFlags(EmptyAnswerFlags(request.Flags()));
  QuestionOf(*msg, request);
  msg->answer = std::move(answer);
  msg->ns = std::move(authority);
  return msg;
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

void WriteEmptyAnswer(const dnsmsg::PlainQuery& q, uint32_t soa_ttl, std::string& out) {
  out.clear();
  Fields().U16(q.id).U16(EmptyAnswerFlags(q.flags)).U16(1).U16(0).U16(1).U16(0).AppendTo(out);
  out.append(q.question);
  Suffixes names;
  names.AddWritten(dnsmsg::kHeaderLen, q.name);
  // The SOA's owner is the question's name: a pointer to it, or the root's zero byte.
  names.Put(out, q.name);
  Fields().U16(dnsmsg::kTypeSOA).U16(dnsmsg::kClassINET).U32(soa_ttl).U16(0).AppendTo(out);
  const size_t rdata_at = out.size();
  names.Put(out, kSoaMname);
  names.Put(out, kSoaRname);
  Fields().U32(kSoaSerial).U32(kSoaRefresh).U32(kSoaRetry).U32(kSoaExpire).AppendTo(out);
  Fields().U32(soa_ttl).AppendTo(out);
  PutU16(out, rdata_at - 2, static_cast<uint16_t>(out.size() - rdata_at));
}

void AppendReplyOpt(const dnsmsg::PlainQuery& q, std::string& out) {
  if (q.opt.empty()) return;
  PutU16(out, 10, static_cast<uint16_t>(U16At(out, 10) + 1));
  out.push_back('\0');
  Fields().U16(dnsmsg::kTypeOPT).U16(kReplyUdpPayload).U32(ReplyOptTtl(q.do_bit)).U16(0).AppendTo(out);
}

}  // namespace ombrix::dns
