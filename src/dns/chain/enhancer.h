// The enhancer: the settings that decide which stages the handler chain installs and how the
// fake-IP stage answers. Immutable once made; it refers to pools that outlive chain rebuilds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "component/fakeip/pool.h"
#include "component/fakeip/skipper.h"

namespace ombrix::dns {

enum DNSMode : int { kDNSNormal = 0, kDNSFakeIP = 1, kDNSMapping = 2, kDNSHosts = 3 };

// "normal", "fake-ip", "redir-host", "hosts"; "unknown" for any other value.
std::string ModeString(DNSMode mode);

// The settings of the fake-IP stage and of the chain around it.
struct EnhancerConfig {
  bool ipv6 = false;
  DNSMode enhanced_mode = kDNSNormal;
  std::shared_ptr<fakeip::Pool> fake_ip_pool;
  std::shared_ptr<fakeip::Pool> fake_ip_pool6;
  std::shared_ptr<const fakeip::Skipper> fake_ip_skipper;
  int64_t fake_ip_ttl = 0;
  bool use_hosts = false;
};

// The enhancer the chain uses is its configuration as NewEnhancer settled it: pools only where the
// mode and the IPv6 switch use them, and a fake TTL of at least 1.
using ResolverEnhancer = EnhancerConfig;

std::shared_ptr<const ResolverEnhancer> NewEnhancer(const EnhancerConfig& cfg);

}  // namespace ombrix::dns
