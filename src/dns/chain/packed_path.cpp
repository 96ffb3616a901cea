#include "dns/chain/packed_path.h"

#include <algorithm>
#include <array>

#include "log/log.h"

namespace ombrix::dns {

namespace {

constexpr uint16_t kFlagQR = 0x8000, kFlagAA = 0x0400, kFlagTC = 0x0200, kFlagRD = 0x0100, kFlagRA = 0x0080,
                   kFlagZ = 0x0040, kFlagAD = 0x0020, kFlagCD = 0x0010;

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
  Fields f;
  f.U16(q.id).U16(flags).U16(1).U16(an).U16(0).U16(ar).AppendTo(out);
}

// The empty NOERROR reply the chain gives where it has no address to offer.
void EmptyAnswer(const dnsmsg::PlainQuery& q, std::string& out) {
  out.clear();
  PutHeader(out, q, kFlagQR | kFlagAA | kFlagRA | (q.flags & (kFlagRD | kFlagCD)), 0, 0);
  out.append(q.question);
}

}  // namespace

PackedPath::Outcome PackedPath::FakeIP(const dnsmsg::PlainQuery& q, std::string& out) const {
  if (!mapper_ || mapper_->enhanced_mode != kDNSFakeIP) return Outcome::kNone;
  const uint16_t type = q.qtype;
  if (type != dnsmsg::kTypeA && type != dnsmsg::kTypeAAAA && type != dnsmsg::kTypeSVCB &&
      type != dnsmsg::kTypeHTTPS)
    return Outcome::kNone;
  const std::string host = dnsmsg::WireToDomain(q.name);
  if (mapper_->fake_ip_skipper && mapper_->fake_ip_skipper->ShouldSkipped(host)) return Outcome::kNone;
  if (type == dnsmsg::kTypeSVCB || type == dnsmsg::kTypeHTTPS ||
      (type == dnsmsg::kTypeAAAA && !mapper_->fake_ip_pool6)) {
    EmptyAnswer(q, out);
    return Outcome::kReply;
  }

  netip::IPAddr ip;
  if (type == dnsmsg::kTypeA) {
    ip = mapper_->fake_ip_pool->Lookup(host);
    if (log::Wanted(log::LogLevel::kInfo)) log::Infoln("[DNS] {} -> fake-ip {}", host, ip.String());
  } else {
    ip = mapper_->fake_ip_pool6->Lookup(host);
  }

  // A copy of the request made a reply: its own TC, Z and AD bits stay, and its OPT record is
  // echoed unchanged.
  out.clear();
  const uint16_t flags =
      kFlagQR | kFlagAA | kFlagRA | (q.flags & (kFlagTC | kFlagRD | kFlagZ | kFlagAD | kFlagCD));
  PutHeader(out, q, flags, 1, q.opt.empty() ? 0 : 1);
  out.append(q.question);
  // The owner is the question's name, which the packer writes as a pointer to it (the root stays
  // a single zero byte).
  if (q.name.size() > 1) {
    Fields().U16(0xC000 | dnsmsg::kHeaderLen).AppendTo(out);
  } else {
    out.push_back('\0');
  }
  const uint16_t rdlen = type == dnsmsg::kTypeA ? 4 : 16;
  Fields()
      .U16(type)
      .U16(dnsmsg::kClassINET)
      .U32(static_cast<uint32_t>(mapper_->fake_ip_ttl))
      .U16(rdlen)
      .AppendTo(out);
  const auto& a = ip.As16();  // an IPv4 address is its last four bytes
  out.append(reinterpret_cast<const char*>(a.data()) + (16 - rdlen), rdlen);
  if (q.opt.empty()) return Outcome::kReply;
  out.append(q.opt);
  return Outcome::kReplyWithOPT;
}

PackedPath::Outcome PackedPath::Resolve(const dnsmsg::PlainQuery& q, std::string& out) const {
  if (!mapper_->ipv6 && q.qtype == dnsmsg::kTypeAAAA) {
    EmptyAnswer(q, out);
    return Outcome::kReply;
  }
  if (!resolver_ || !resolver_->TryPackedReply(q, out)) return Outcome::kNone;
  return Outcome::kReply;
}

bool PackedPath::Reply(std::string_view wire, std::string& out) const {
  if (!mapper_) return false;
  auto q = dnsmsg::ReadPlainQuery(wire);
  if (!q) return false;
  Outcome o = FakeIP(*q, out);
  if (o == Outcome::kNone) o = Resolve(*q, out);
  if (o == Outcome::kNone) return false;
  if (o == Outcome::kReply && !q->opt.empty()) {
    // The service's OPT rule: the requester's DO bit back with our own payload size.
    const auto ar =
        static_cast<uint16_t>((static_cast<uint8_t>(out[10]) << 8 | static_cast<uint8_t>(out[11])) + 1);
    out[10] = static_cast<char>(ar >> 8);
    out[11] = static_cast<char>(ar);
    out.push_back('\0');
    Fields().U16(dnsmsg::kTypeOPT).U16(1232).U32(q->do_bit ? 0x8000u : 0).U16(0).AppendTo(out);
  }
  // The listener's limit: a reply that does not fit is truncated by the full path.
  const size_t limit = std::max<size_t>(dnsmsg::kMinMsgSize, q->udp_size);
  return out.size() <= std::min<size_t>(limit, 0xFFFF);
}

}  // namespace ombrix::dns
