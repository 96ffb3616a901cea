/*
 * Maps each DNS mode to its configuration name and builds the read-only enhancer from its config.
 */
#include "dns/enhancer.h"

namespace ombrix::dns {

std::string ModeString(DNSMode mode) {
  switch (mode) {
    case DNSNormal:
      return "normal";
    case DNSFakeIP:
      return "fake-ip";
    case DNSMapping:
      return "redir-host";
    case DNSHosts:
      return "hosts";
  }
  return "unknown";
}

std::shared_ptr<const ResolverEnhancer> NewEnhancer(const EnhancerConfig& cfg) {
  auto e = std::make_shared<ResolverEnhancer>();
  e->ipv6 = cfg.IPv6;
  e->mode = cfg.EnhancedMode;
  // Normal mode takes no fake-IP state, so the pools, skipper and TTL keep their defaults.
  if (e->mode == DNSNormal) return e;
  e->fakeIPPool = cfg.FakeIPPool;
  if (cfg.IPv6) e->fakeIPPool6 = cfg.FakeIPPool6;
  e->fakeIPSkipper = cfg.FakeIPSkipper;
  // A zero or negative TTL becomes 1.
  e->fakeIPTTL = cfg.FakeIPTTL > 0 ? cfg.FakeIPTTL : 1;
  return e;
}

}  // namespace ombrix::dns
