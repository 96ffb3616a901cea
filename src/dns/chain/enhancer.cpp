/*
 * Builds the settled enhancer from its configuration and makes, for each question the fake-IP
 * stage sees, one FakeIpChoice: a pool address, an empty answer, a pool's name for a reverse
 * question, NXDOMAIN, or a pass. The full chain and the packed path both turn that same choice
 * into bytes, so the two answer alike. Reverse names are parsed into addresses here, so PTR
 * questions about pool addresses are settled from the pools and never reach an upstream.
 */
#include "dns/chain/enhancer.h"

#include <array>

#include "dns/reply_rules.h"
#include "log/log.h"

namespace ombrix::dns {

std::string ModeString(DnsMode mode) {
  switch (mode) {
    case kDnsNormal:
      return "normal";
    case kDnsFakeIp:
      return "fake-ip";
    case kDnsMapping:
      return "redir-host";
    case kDnsHosts:
      return "hosts";
  }
  return "unknown";
}

std::shared_ptr<const ResolverEnhancer> NewEnhancer(const EnhancerConfig& cfg) {
  auto e = std::make_shared<ResolverEnhancer>();
  e->ipv6 = cfg.ipv6;
  e->enhanced_mode = cfg.enhanced_mode;
  e->use_hosts = cfg.use_hosts;
  if (cfg.use_hosts) e->hosts = cfg.hosts;
  // Two fallbacks: hosts_ttl 0 with fake_ip_ttl 600 gives 600, and both at 0 give 1, so hosts
  // answers never carry a zero TTL.
  e->hosts_ttl = cfg.hosts_ttl > 0 ? cfg.hosts_ttl : (cfg.fake_ip_ttl > 0 ? cfg.fake_ip_ttl : 1);
  if (e->enhanced_mode == kDnsNormal) return e;
  e->fake_ip_pool = cfg.fake_ip_pool;
  // The IPv6 pool is copied only with IPv6 on; without it, ChooseFakeIp gives AAAA questions an
  // empty answer.
  if (cfg.ipv6) e->fake_ip_pool6 = cfg.fake_ip_pool6;
  e->fake_ip_skipper = cfg.fake_ip_skipper;
  e->fake_ip_ttl = cfg.fake_ip_ttl > 0 ? cfg.fake_ip_ttl : 1;
  return e;
}

namespace {

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s.remove_prefix(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only the name is lowered, so the suffix must already be lower-case, as both suffixes passed
    // here are.
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != suffix[i]) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The PTR question about an address of one of the pools' ranges.
std::optional<FakeIpChoice> ReverseChoice(const ResolverEnhancer& e, const std::string& host) {
  const auto ip = ReverseNameAddress(host);
  if (!ip) return std::nullopt;
  // The IPv4 pool is tried before the IPv6 one, and an absent pool is skipped. An address inside a
  // pool's range that LookBack has no name for gives kNoName.
  for (auto* pool : {e.fake_ip_pool.get(), e.fake_ip_pool6.get()}) {
    if (!pool || !pool->IpNet().Contains(*ip)) continue;
    if (auto name = pool->LookBack(*ip)) return FakeIpChoice{FakeIpChoice::kName, *ip, std::move(*name)};
    return FakeIpChoice{FakeIpChoice::kNoName, *ip, {}};
  }
  return std::nullopt;
}

}  // namespace

std::optional<netip::IpAddr> ReverseNameAddress(std::string_view domain) {
  static constexpr std::string_view kV4 = ".in-addr.arpa", kV6 = ".ip6.arpa";
  if (EndsWithFold(domain, kV4)) {
    domain.remove_suffix(kV4.size());
    std::array<uint8_t, 4> bytes{};
    // Labels fill the bytes from last to first: "4.3.2.1.in-addr.arpa" puts 4 in bytes[3] down to
    // 1 in bytes[0], giving 1.2.3.4.
    for (int i = 3; i >= 0; --i) {
      const size_t dot = domain.find('.');
      const std::string_view label = domain.substr(0, dot);
      // Three digits at most and no leading zero, so v stays small and "01" is rejected.
      if (label.empty() || label.size() > 3 || (label.size() > 1 && label[0] == '0')) return std::nullopt;
      unsigned v = 0;
      for (char c : label) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      // A dot must follow each of the first three labels and none may follow the fourth, so three
      // or five labels fail.
      if (v > 255 || (i > 0) == (dot == std::string_view::npos)) return std::nullopt;
      bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
      domain.remove_prefix(dot == std::string_view::npos ? domain.size() : dot + 1);
    }
    return netip::IpAddr::V4(bytes);
  }
  if (EndsWithFold(domain, kV6)) {
    domain.remove_suffix(kV6.size());
    // 32 nibbles, the last one first, each a label of its own.
    if (domain.size() != 63) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    for (size_t n = 0; n < 32; ++n) {
      const int d = HexDigit(domain[2 * n]);
      if (d < 0 || (n < 31 && domain[2 * n + 1] != '.')) return std::nullopt;
      const size_t nibble = 31 - n;
      // This is nibble 31-n of the address: the first label (n=0) becomes the low half of
      // bytes[15] and the second label its high half.
      bytes[nibble / 2] |= static_cast<uint8_t>(nibble % 2 ? d : d << 4);
    }
    return netip::IpAddr::V6(bytes);
  }
  return std::nullopt;
}

uint32_t NegativeAnswerTtl(const ResolverEnhancer& e) {
  return e.enhanced_mode == kDnsFakeIp ? static_cast<uint32_t>(e.fake_ip_ttl) : kNegativeAnswerTtl;
}

FakeIpChoice ChooseFakeIp(const ResolverEnhancer& e, const Exchanger* resolver, std::string_view name_wire,
                          uint16_t qtype) {
  if (qtype != dnsmsg::kTypeA && qtype != dnsmsg::kTypeAAAA && qtype != dnsmsg::kTypeSVCB &&
      qtype != dnsmsg::kTypeHTTPS && qtype != dnsmsg::kTypePTR)
    return {};
  const std::string host = dnsmsg::WireToDomain(name_wire);
  // A name blocked by policy passes even for PTR, so that the resolver answers it with the
  // policy's rcode.
  if (resolver && resolver->PolicyRcode(host)) return {};
  // PTR is decided before the skipper, so reverse names of pool addresses are answered whatever
  // the filter says.
  if (qtype == dnsmsg::kTypePTR) return ReverseChoice(e, host).value_or(FakeIpChoice{});
  if (e.fake_ip_skipper && e.fake_ip_skipper->ShouldSkipped(host)) return {};
  if (qtype == dnsmsg::kTypeSVCB || qtype == dnsmsg::kTypeHTTPS ||
      (qtype == dnsmsg::kTypeAAAA && !e.fake_ip_pool6))
    return {FakeIpChoice::kEmpty, {}, {}};
  if (qtype == dnsmsg::kTypeAAAA) return {FakeIpChoice::kAddress, e.fake_ip_pool6->Lookup(host), {}};
  FakeIpChoice c{FakeIpChoice::kAddress, e.fake_ip_pool->Lookup(host), {}};
  if (log::Wanted(log::LogLevel::kInfo)) log::Infoln("[DNS] {} -> fake-ip {}", host, c.ip.String());
  return c;
}

}  // namespace ombrix::dns
