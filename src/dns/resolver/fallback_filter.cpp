/*
 * Judges the addresses of an answer and returns a reason to distrust them, or an empty string when
 * neither check objects. Any address inside a configured ipcidr range is reported first. After
 * that, and only when geoip is set, each non-local address must map to geoip_code.
 */
#include "dns/resolver/fallback_filter.h"

#include <array>

#include <fmt/format.h>

namespace ombrix::dns {

namespace {

// Addresses that no country's registry hands out.
bool Local(const netip::IpAddr& ip) {
  // The list is parsed once, on the first call.
  static const std::vector<netip::IpPrefix> kLocal = [] {
    std::vector<netip::IpPrefix> out;
    for (const char* p : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                          "172.16.0.0/12", "192.168.0.0/16", "::/128", "::1/128", "fc00::/7", "fe80::/10"}) {
      out.push_back(*netip::IpPrefix::Parse(p));
    }
    return out;
  }();
  for (const auto& p : kLocal) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

}  // namespace

std::string FallbackFilter::Distrust(const std::vector<netip::IpAddr>& addrs) const {
  for (const auto& ip : addrs) {
    for (const auto& range : ipcidr) {
      if (range.Contains(ip)) return fmt::format("ipcidr {} holds {}", range.String(), ip.String());
    }
  }
  // Without geoip, only the ipcidr ranges apply.
  if (!geoip) return {};
  for (const auto& ip : addrs) {
    // Local addresses are skipped; a lookup that returns no country counts as a mismatch and is
    // reported as "no country".
    if (Local(ip)) continue;
    const std::string country = geoip->Country(ip);
    if (country != geoip_code) {
      return fmt::format("geoip places {} in {}, not {}", ip.String(),
                         country.empty() ? "no country" : country, geoip_code);
    }
  }
  return {};
}

}  // namespace ombrix::dns
