// Names answered locally from the configuration's `hosts`: A, AAAA and ANY questions for a covered
// name get its configured addresses, PTR questions for a configured address get its name. Matched
// with the domain trie of the policies (exact names, "+." and "*." patterns). Immutable once built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/netip.h"
#include "common/result.h"
#include "dnsmsg/message.h"
#include "domain/domain_trie.h"

namespace ombrix::dns {

class Hosts {
 public:
  struct Entry {
    std::string pattern;
    std::vector<netip::IpAddr> addrs;
  };
  // Entries in the file's order: for an address that several names share, PTR answers with the
  // first. Fails on a pattern that the trie rejects.
  static Result<std::shared_ptr<const Hosts>> New(const std::vector<Entry>& entries);

  // The addresses of the name (no trailing dot needed), or null when no pattern covers it.
  const std::vector<netip::IpAddr>* Lookup(std::string_view name) const;
  // The name configured for the address, or null. "*." patterns name no host and are left out;
  // "+.example.com" names example.com.
  const dnsmsg::Name* NameOf(const netip::IpAddr& ip) const;

 private:
  domain::DomainTrie<std::vector<netip::IpAddr>> trie_;
  std::unordered_map<netip::IpAddr, dnsmsg::Name> names_;
};

// The address a reverse name stands for ("4.3.2.1.in-addr.arpa", nibbles under "ip6.arpa"); an
// invalid address when it stands for none.
netip::IpAddr ReverseNameToAddr(std::string_view name);

// The local answer to the request when the hosts cover its question (A, AAAA, ANY for a covered
// name; PTR for a configured address), or null when the request passes on. A name without an
// address of the asked family gets NODATA with a SOA record. With `ipv6` off no AAAA records are
// given, as everywhere else.
std::shared_ptr<dnsmsg::Message> HostsAnswer(const Hosts& hosts, const dnsmsg::Message& request, bool ipv6,
                                             uint32_t ttl);
// Whether HostsAnswer would answer a question of this name (wire form) and type.
bool HostsCover(const Hosts& hosts, std::string_view name_wire, uint16_t qtype);

}  // namespace ombrix::dns
