// The enhancer: the settings that decide which stages the handler chain installs and how the
// fake-IP stage answers. Immutable once made; it refers to pools that outlive chain rebuilds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/netip.h"
#include "dns/chain/hosts.h"
#include "dns/exchanger.h"
#include "dns/fakeip/pool.h"
#include "dns/fakeip/skipper.h"
#include "dnsmsg/message.h"

namespace ombrix::dns {

enum DnsMode : int { kDnsNormal = 0, kDnsFakeIp = 1, kDnsMapping = 2, kDnsHosts = 3 };

// "normal", "fake-ip", "redir-host", "hosts"; "unknown" for any other value.
std::string ModeString(DnsMode mode);

// The settings of the fake-IP stage and of the chain around it.
struct EnhancerConfig {
  bool ipv6 = false;
  DnsMode enhanced_mode = kDnsNormal;
  std::shared_ptr<dns::fakeip::Pool> fake_ip_pool;
  std::shared_ptr<dns::fakeip::Pool> fake_ip_pool6;
  std::shared_ptr<const dns::fakeip::Skipper> fake_ip_skipper;
  int64_t fake_ip_ttl = 0;
  bool use_hosts = false;
  // Names answered locally, before the fake-IP stage; null when there are none.
  std::shared_ptr<const Hosts> hosts;
  int64_t hosts_ttl = 0;  // below 1: the fake-IP TTL
};

// The enhancer the chain uses is its configuration as NewEnhancer settled it: pools only where the
// mode and the IPv6 switch use them, and a fake TTL of at least 1.
using ResolverEnhancer = EnhancerConfig;

std::shared_ptr<const ResolverEnhancer> NewEnhancer(const EnhancerConfig& cfg);

// What the fake-IP stage makes of a question, for the full and the packed path alike: an address
// from the pools for A (with its info line) and AAAA, an empty answer for SVCB and HTTPS and for
// AAAA without an IPv6 pool; for a PTR question about an address of a pool's range, the name the
// address stands for, or NXDOMAIN when it is not handed out (no upstream knows these addresses).
// Other types, names the filter skips, and names that `resolver`'s policy blocks with an rcode
// pass on to the resolver.
struct FakeIpChoice {
  enum Kind { kPass, kEmpty, kAddress, kName, kNoName } kind = kPass;
  netip::IpAddr ip;
  std::string name;  // kName: the pool's name for the address
};
FakeIpChoice ChooseFakeIp(const ResolverEnhancer& e, const Exchanger* resolver, std::string_view name_wire,
                          uint16_t qtype);

// The TTL of the SOA in the answers without records made here: the fake-IP TTL in mode fake-ip
// (those answers stand beside fake ones, which are meant to be asked again soon), a minute
// otherwise.
uint32_t NegativeAnswerTtl(const ResolverEnhancer& e);

// The address that a reverse name (no trailing dot) stands for: four decimal labels under
// in-addr.arpa or 32 nibbles under ip6.arpa, letter case aside; nothing for any other name.
std::optional<netip::IpAddr> ReverseNameAddress(std::string_view domain);

// The resolver stage answers AAAA questions itself, with an empty answer, when IPv6 is off.
constexpr bool AnswersAaaaEmpty(bool ipv6, uint16_t qtype) {
  return !ipv6 && qtype == dnsmsg::kTypeAAAA;
}

}  // namespace ombrix::dns
