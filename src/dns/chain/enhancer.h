// The enhancer: the settings that decide which stages the handler chain installs and how the
// fake-IP stage answers. Immutable once made; it refers to pools that outlive chain rebuilds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "component/fakeip/pool.h"
#include "component/fakeip/skipper.h"

namespace ombrix::dns {

enum DNSMode : int { DNSNormal = 0, DNSFakeIP = 1, DNSMapping = 2, DNSHosts = 3 };

// "normal", "fake-ip", "redir-host", "hosts"; "unknown" for any other value.
std::string ModeString(DNSMode mode);

// The settings of the fake-IP stage and of the chain around it.
struct EnhancerConfig {
  bool IPv6 = false;
  DNSMode EnhancedMode = DNSNormal;
  std::shared_ptr<fakeip::Pool> FakeIPPool;
  std::shared_ptr<fakeip::Pool> FakeIPPool6;
  std::shared_ptr<const fakeip::Skipper> FakeIPSkipper;
  int64_t FakeIPTTL = 0;
  bool UseHosts = false;
};

// The enhancer the chain uses is its configuration as NewEnhancer settled it: pools only where the
// mode and the IPv6 switch use them, and a fake TTL of at least 1.
using ResolverEnhancer = EnhancerConfig;

std::shared_ptr<const ResolverEnhancer> NewEnhancer(const EnhancerConfig& cfg);

}  // namespace ombrix::dns
