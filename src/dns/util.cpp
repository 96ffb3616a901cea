/*
 * Turns DNS messages into the short forms used for logging and answers: the addresses in the
 * answer section, a one-line log text, a summary of HTTPS record parameters, an empty success
 * reply and the first question's type. The HTTPS summary depends on a small bounds-checked byte
 * reader, which walks ALPN lists and ECH config lists taken from untrusted records. The log text
 * calls the summary for HTTPS queries and the address list otherwise.
 */
#include "dns/util.h"

#include <algorithm>

#include <fmt/format.h>

namespace ombrix::dns {

namespace {

// SVCB/HTTPS SvcParamKey numbers for the parameters the summary reports; any other key is ignored.
constexpr uint16_t kSvcAlpn = 1;
constexpr uint16_t kSvcIPv4Hint = 4;
constexpr uint16_t kSvcEch = 5;
constexpr uint16_t kSvcIPv6Hint = 6;
constexpr uint16_t kEchVersion = 0xfe0d;

// Bounds-checked reader over untrusted bytes; any overrun sets `bad` and yields zeros.
struct Reader {
  std::string_view s;
  bool bad = false;

  bool empty() const { return s.empty(); }
  uint8_t U8() {
    if (s.empty()) {
      bad = true;
      return 0;
    }
    uint8_t v = static_cast<uint8_t>(s[0]);
    s.remove_prefix(1);
    return v;
  }
  uint16_t U16() {
    uint16_t hi = U8();
    return static_cast<uint16_t>((hi << 8) | U8());
  }
  std::string_view Bytes(size_t n) {
    if (n > s.size()) {
      bad = true;
      s = {};
      return {};
    }
    auto out = s.substr(0, n);
    s.remove_prefix(n);
    return out;
  }
};

// The value is a run of length-prefixed ids, e.g. 02 'h' '2' 08 "http/1.1" gives
// {"h2","http/1.1"}; a last id whose length runs past the end is dropped and the loop stops.
std::vector<std::string> AlpnIds(std::string_view value) {
  std::vector<std::string> ids;
  Reader r{value};
  while (!r.empty() && !r.bad) {
    auto id = r.Bytes(r.U8());
    if (!r.bad) ids.emplace_back(id);
  }
  return ids;
}

}  // namespace

std::vector<netip::IPAddr> msgToIP(const dnsmsg::Message& msg) {
  std::vector<netip::IPAddr> ips;
  for (const auto& rr : msg.answer) {
    if (const auto* a = std::get_if<dnsmsg::rdata::A>(&rr.data)) {
      ips.push_back(netip::IPAddr::V4(a->addr));
    } else if (const auto* aaaa = std::get_if<dnsmsg::rdata::AAAA>(&rr.data)) {
      const auto& b = aaaa->addr;
      const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                          b[10] == 0xff && b[11] == 0xff;
      ips.push_back(mapped ? netip::IPAddr::V4(b[12], b[13], b[14], b[15]) : netip::IPAddr::V6(b));
    }
  }
  return ips;
}

std::string msgToLogString(const dnsmsg::Message& msg) {
  auto [qtype, name] = msgToQtype(msg);
  if (!msg.question.empty() && qtype == dnsmsg::TypeHTTPS) {
    return fmt::format("[{}] {}", msgToHTTPSRRInfo(msg), name);
  }
  std::string out = "[";
  bool first = true;
  for (const auto& ip : msgToIP(msg)) {
    if (!first) out += ' ';
    out += ip.String();
    first = false;
  }
  out += "] ";
  out += name;
  return out;
}

// Reads an ECH config list: a 2-byte total length that must equal the rest of the input exactly,
// then entries of version, length and contents. It returns the public name of the first entry with
// kEchVersion, and an empty string when none is found or that entry is malformed.
std::string echPublicName(std::string_view list) {
  Reader r{list};
  const uint16_t total = r.U16();
  if (r.bad || total != r.s.size()) return {};
  while (!r.empty()) {
    const uint16_t version = r.U16();
    const uint16_t len = r.U16();
    Reader c{r.Bytes(len)};
    if (r.bad) return {};
    // Entries of other versions are skipped whole, which works because their length was already
    // consumed by Bytes above.
    if (version != kEchVersion) continue;
    c.U8();            // config_id
    c.U16();           // kem_id
    c.Bytes(c.U16());  // public_key
    c.Bytes(c.U16());  // cipher_suites
    c.U8();            // maximum_name_length
    auto pn = c.Bytes(c.U8());
    c.Bytes(c.U16());  // extensions
    // A malformed or empty first matching entry ends the search; later entries are not tried.
    if (c.bad || pn.empty()) return {};
    return std::string(pn);
  }
  return {};
}

// Summarises every HTTPS answer into text such as "alpn:h2,http/1.1;pn:example;ipv4hint". ALPN and
// public name come from the first record that has them, while the hint flags are set by any
// non-empty hint in any record; the result is empty when nothing is found.
std::string msgToHTTPSRRInfo(const dnsmsg::Message& msg) {
  std::vector<std::string> alpn;
  std::string public_name;
  bool v4 = false, v6 = false;
  for (const auto& rr : msg.answer) {
    if (rr.type != dnsmsg::TypeHTTPS) continue;
    const auto* svcb = std::get_if<dnsmsg::rdata::SVCB>(&rr.data);
    if (!svcb) continue;
    for (const auto& p : svcb->params) {
      switch (p.key) {
        case kSvcAlpn:
          if (alpn.empty()) alpn = AlpnIds(p.value);
          break;
        case kSvcEch:
          if (public_name.empty() && !p.value.empty()) public_name = echPublicName(p.value);
          break;
        case kSvcIPv4Hint:
          if (!p.value.empty()) v4 = true;
          break;
        case kSvcIPv6Hint:
          if (!p.value.empty()) v6 = true;
          break;
        default:
          break;
      }
    }
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) parts.push_back("alpn:" + fmt::format("{}", fmt::join(alpn, ",")));
  if (!public_name.empty()) parts.push_back("pn:" + public_name);
  if (v4) parts.emplace_back("ipv4hint");
  if (v6) parts.emplace_back("ipv6hint");
  return fmt::format("{}", fmt::join(parts, ";"));
}

// Builds a reply with success rcode, AA and RA set and the request's first question, but no
// records. It is the answer sent when a query should get no data.
MsgPtr handleMsgWithEmptyAnswer(const dnsmsg::Message& request) {
  auto msg = std::make_shared<dnsmsg::Message>();
  msg->SetReply(request);
  msg->rcode = dnsmsg::RcodeSuccess;
  msg->authoritative = true;
  msg->recursion_available = true;
  return msg;
}

// Only the first question counts; a message with no question gives type 0 and an empty name.
std::pair<uint16_t, std::string> msgToQtype(const dnsmsg::Message& msg) {
  if (msg.question.empty()) return {0, ""};
  const uint16_t t = msg.question[0].qtype;
  return {t, dnsmsg::TypeToString(t)};
}

}  // namespace ombrix::dns
