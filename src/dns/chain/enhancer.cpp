#include "dns/chain/enhancer.h"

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
  e->hosts_ttl = cfg.hosts_ttl > 0 ? cfg.hosts_ttl : (cfg.fake_ip_ttl > 0 ? cfg.fake_ip_ttl : 1);
  if (e->enhanced_mode == kDnsNormal) return e;
  e->fake_ip_pool = cfg.fake_ip_pool;
  if (cfg.ipv6) e->fake_ip_pool6 = cfg.fake_ip_pool6;
  e->fake_ip_skipper = cfg.fake_ip_skipper;
  e->fake_ip_ttl = cfg.fake_ip_ttl > 0 ? cfg.fake_ip_ttl : 1;
  return e;
}

FakeIpChoice ChooseFakeIp(const ResolverEnhancer& e, std::string_view name_wire, uint16_t qtype) {
  if (qtype != dnsmsg::kTypeA && qtype != dnsmsg::kTypeAAAA && qtype != dnsmsg::kTypeSVCB &&
      qtype != dnsmsg::kTypeHTTPS)
    return {};
  const std::string host = dnsmsg::WireToDomain(name_wire);
  if (e.fake_ip_skipper && e.fake_ip_skipper->ShouldSkipped(host)) return {};
  if (qtype == dnsmsg::kTypeSVCB || qtype == dnsmsg::kTypeHTTPS ||
      (qtype == dnsmsg::kTypeAAAA && !e.fake_ip_pool6))
    return {FakeIpChoice::kEmpty, {}};
  if (qtype == dnsmsg::kTypeAAAA) return {FakeIpChoice::kAddress, e.fake_ip_pool6->Lookup(host)};
  FakeIpChoice c{FakeIpChoice::kAddress, e.fake_ip_pool->Lookup(host)};
  if (log::Wanted(log::LogLevel::kInfo)) log::Infoln("[DNS] {} -> fake-ip {}", host, c.ip.String());
  return c;
}

}  // namespace ombrix::dns
