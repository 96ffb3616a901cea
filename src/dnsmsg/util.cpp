/*
 * Turns a parsed DNS message into a one-line log summary. MsgToLogString takes the first
 * question's type and name from MsgToQtype. For an HTTPS question it prints the SVCB parameters
 * gathered by MsgToHttpsRrInfo; otherwise it prints the A/AAAA answer addresses gathered by
 * MsgToIp. No state is kept between calls.
 */
#include "dnsmsg/util.h"

#include <algorithm>

#include <fmt/format.h>

#include "dnsmsg/svcb.h"

namespace ombrix::dnsmsg {

std::vector<netip::IpAddr> MsgToIp(const Message& msg) {
  std::vector<netip::IpAddr> ips;
  for (const auto& rr : msg.answer) {
    if (const auto* a = std::get_if<rdata::A>(&rr.data)) {
      ips.push_back(netip::IpAddr::V4(a->addr));
    } else if (const auto* aaaa = std::get_if<rdata::AAAA>(&rr.data)) {
      const auto& b = aaaa->addr;
      const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                          b[10] == 0xff && b[11] == 0xff;
      ips.push_back(mapped ? netip::IpAddr::V4(b[12], b[13], b[14], b[15]) : netip::IpAddr::V6(b));
    }
  }
  return ips;
}

std::string MsgToLogString(const Message& msg) {
  auto [qtype, name] = MsgToQtype(msg);
  // Without a question the type is 0 and the name empty, so the address form is used with an empty
  // name after "] ".
  if (!msg.question.empty() && qtype == kTypeHTTPS) {
    return fmt::format("[{}] {}", MsgToHttpsRrInfo(msg), name);
  }
  std::string out = "[";
  bool first = true;
  for (const auto& ip : MsgToIp(msg)) {
    if (!first) out += ' ';
    out += ip.String();
    first = false;
  }
  out += "] ";
  out += name;
  return out;
}

std::string MsgToHttpsRrInfo(const Message& msg) {
  std::vector<std::string> alpn;
  std::string public_name;
  bool v4 = false, v6 = false;
  for (const auto& rr : msg.answer) {
    if (rr.type != kTypeHTTPS) continue;
    const auto* svcb = std::get_if<rdata::SVCB>(&rr.data);
    if (!svcb) continue;
    for (const auto& p : svcb->params) {
      switch (p.key) {
        case kSvcAlpn:
          // The first alpn value that parses wins; one that fails to parse leaves alpn empty, so a
          // later record can still fill it.
          if (alpn.empty()) {
            if (auto ids = ParseAlpn(p.value); ids.ok()) alpn = std::move(*ids);
          }
          break;
        case kSvcECH:
          // Likewise the first usable ECH list wins; a malformed one gives "" and a later record
          // is tried.
          if (public_name.empty() && !p.value.empty()) {
            public_name = EchPublicName(p.value).value_or("");
          }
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
  // Parts come in fixed order and are joined by ";"; with none found the result is empty, giving
  // "[] HTTPS".
  std::vector<std::string> parts;
  if (!alpn.empty()) parts.push_back("alpn:" + fmt::format("{}", fmt::join(alpn, ",")));
  if (!public_name.empty()) parts.push_back("pn:" + public_name);
  if (v4) parts.emplace_back("ipv4hint");
  if (v6) parts.emplace_back("ipv6hint");
  return fmt::format("{}", fmt::join(parts, ";"));
}

std::pair<uint16_t, std::string> MsgToQtype(const Message& msg) {
  if (msg.question.empty()) return {0, ""};
  const uint16_t t = msg.question[0].qtype;
  return {t, TypeToString(t)};
}

}  // namespace ombrix::dnsmsg
