#include "config/config.h"

#include "common/netip.h"
#include "component/fakeip/pool.h"
#include "component/fakeip/skipper.h"
#include "config/nameserver.h"
#include "platform/system_dns.h"

namespace ombrix::config {

Result<parsedConfig> buildConfigFromFlags(const std::string& listen, const std::string& mode,
                                          const std::string& fakeipRange, int64_t fakeipTTL,
                                          int64_t cacheSize, const std::string& cacheAlgo, bool ipv6,
                                          const std::vector<std::string>& upstreams,
                                          const std::string& proxy) {
  (void)proxy;  // accepted for compatibility; upstreams are always dialled directly
  dns::DNSMode m;
  if (mode == "normal") {
    m = dns::DNSNormal;
  } else if (mode == "fake-ip") {
    m = dns::DNSFakeIP;
  } else if (mode == "redir-host") {
    m = dns::DNSMapping;
  } else {
    return Error::Format("invalid enhanced-mode: {} (use normal|fake-ip|redir-host)", mode);
  }

  auto mains = parseNameServer(upstreams);
  if (!mains) return Error::Wrap("parse nameserver", mains.error());
  auto defaults = parseNameServer(defaultNameServers);
  if (!defaults) return Error::Wrap("parse default-nameserver", defaults.error());

  parsedConfig cfg;
  cfg.Listen = listen;
  cfg.EnhancedMode = m;
  cfg.DNSConfig.Main = std::move(*mains);
  cfg.DNSConfig.Default = std::move(*defaults);
  cfg.DNSConfig.IPv6 = ipv6;
  cfg.DNSConfig.CacheAlgorithm = cacheAlgo;
  cfg.DNSConfig.CacheMaxSize = static_cast<int>(cacheSize);
  cfg.EnhancerCfg.IPv6 = ipv6;
  cfg.EnhancerCfg.EnhancedMode = m;
  cfg.EnhancerCfg.FakeIPTTL = fakeipTTL;
  cfg.EnhancerCfg.UseHosts = true;

  if (m == dns::DNSFakeIP) {
    auto prefix = netip::IPPrefix::Parse(fakeipRange);
    if (!prefix) return Error::Wrap("parse fake-ip-range", prefix.error());
    auto pool = fakeip::Pool::New({*prefix, 0, false});
    if (!pool) return Error::Wrap("create fakeip pool", pool.error());
    cfg.EnhancerCfg.FakeIPPool = std::move(*pool);
    auto skipper =
        fakeip::BuildSkipper(std::span<const std::string_view>(fakeip::defaultFakeIPFilter), "blacklist");
    if (!skipper) return Error::Wrap("build fakeip skipper", skipper.error());
    cfg.EnhancerCfg.FakeIPSkipper = std::move(*skipper);
  }
  return cfg;
}

std::vector<std::string> detectSystemDNS() {
  auto found = platform::SystemDNS();
  if (!found.empty()) return found;
  return defaultNameServers;
}

}  // namespace ombrix::config
