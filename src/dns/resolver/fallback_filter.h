// When the main group's answer to an address question is not trusted: then the fallback group's
// answer is taken instead, although the main group's has addresses. Immutable once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/netip.h"
#include "geoip/country_db.h"
#include "domain/domain_trie.h"

namespace ombrix::dns {

struct FallbackFilter {
  // Answers with an address in one of these ranges are bogus or hijacked.
  std::vector<netip::IpPrefix> ipcidr;
  // With a database, answers with an address outside this country (upper case) are not trusted.
  std::shared_ptr<const geoip::CountryDb> geoip;
  std::string geoip_code;
  // Names that the fallback group alone answers; null when there are none.
  std::shared_ptr<const domain::DomainTrie<bool>> domain;

  // Which rule distrusts an answer with these addresses, for the debug log ("ipcidr 0.0.0.0/32
  // holds 0.0.0.0"); empty when none does. Private, loopback and link-local addresses belong to
  // no country: the GeoIP rule leaves them alone (an ipcidr range can name them).
  std::string Distrust(const std::vector<netip::IpAddr>& addrs) const;
  // Whether the name is one that the main group is not asked about.
  bool SkipsMain(std::string_view name) const { return domain && domain->Search(name) != nullptr; }
};

}  // namespace ombrix::dns
