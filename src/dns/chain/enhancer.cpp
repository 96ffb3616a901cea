#include "dns/chain/enhancer.h"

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
  e->IPv6 = cfg.IPv6;
  e->EnhancedMode = cfg.EnhancedMode;
  e->UseHosts = cfg.UseHosts;
  if (e->EnhancedMode == DNSNormal) return e;
  e->FakeIPPool = cfg.FakeIPPool;
  if (cfg.IPv6) e->FakeIPPool6 = cfg.FakeIPPool6;
  e->FakeIPSkipper = cfg.FakeIPSkipper;
  e->FakeIPTTL = cfg.FakeIPTTL > 0 ? cfg.FakeIPTTL : 1;
  return e;
}

}  // namespace ombrix::dns
