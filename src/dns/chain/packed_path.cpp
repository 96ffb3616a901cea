#include "dns/chain/packed_path.h"

#include "dns/reply_rules.h"

namespace ombrix::dns {

PackedPath::Outcome PackedPath::FakeIp(const dnsmsg::PlainQuery& q, std::string& out) const {
  if (!mapper_ || mapper_->enhanced_mode != kDnsFakeIp) return Outcome::kNone;
  const FakeIpChoice c = ChooseFakeIp(*mapper_, resolver_.get(), q.name, q.qtype);
  switch (c.kind) {
    case FakeIpChoice::kPass:
      return Outcome::kNone;
    case FakeIpChoice::kName:
    case FakeIpChoice::kNoName:
      // Reverse questions are rare: the full chain answers them.
      return Outcome::kFull;
    case FakeIpChoice::kEmpty:
      WriteEmptyAnswer(q, static_cast<uint32_t>(mapper_->fake_ip_ttl), out);
      return Outcome::kReply;
    case FakeIpChoice::kAddress:
      WriteFakeAnswer(q, c.ip, static_cast<uint32_t>(mapper_->fake_ip_ttl), out);
      return q.opt.empty() ? Outcome::kReply : Outcome::kReplyWithOpt;
  }
  return Outcome::kNone;
}

PackedPath::Outcome PackedPath::Resolve(const dnsmsg::PlainQuery& q, std::string& out) const {
  if (AnswersAaaaEmpty(mapper_->ipv6, q.qtype)) {
    // A name that a policy blocks gets the policy's rcode, from the full chain.
    if (resolver_ && resolver_->PolicyRcode(dnsmsg::WireToDomain(q.name))) return Outcome::kNone;
    WriteEmptyAnswer(q, NegativeAnswerTtl(*mapper_), out);
    return Outcome::kReply;
  }
  if (!resolver_ || !resolver_->TryPackedReply(q, out)) return Outcome::kNone;
  ShapeResolvedReply(q, out);
  return Outcome::kReply;
}

bool PackedPath::Reply(std::string_view wire, std::string& out) const {
  if (!mapper_) return false;
  auto q = dnsmsg::ReadPlainQuery(wire);
  if (!q) return false;
  // Local answers are rare and carry records the packed forms do not write: the full path makes them.
  if (mapper_->hosts && HostsCover(*mapper_->hosts, q->name, q->qtype)) return false;
  Outcome o = FakeIp(*q, out);
  if (o == Outcome::kNone) o = Resolve(*q, out);
  if (o == Outcome::kNone || o == Outcome::kFull) return false;
  // The service's OPT rule, then the listener's limit: a reply that does not fit is truncated by
  // the full path.
  if (o == Outcome::kReply) AppendReplyOpt(*q, out);
  return out.size() <= UdpReplyLimit(q->udp_size);
}

}  // namespace ombrix::dns
