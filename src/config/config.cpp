#include "config/config.h"

#include "common/netip.h"
#include "component/fakeip/pool.h"
#include "component/fakeip/skipper.h"
#include "config/nameserver.h"
#include "platform/system_dns.h"

namespace ombrix::config {

Result<ParsedConfig> BuildConfigFromFlags(const std::string& listen, const std::string& mode,
                                          const std::string& fakeip_range, int64_t fakeip_ttl,
                                          int64_t cache_size, const std::string& cache_algo, bool ipv6,
                                          const std::vector<std::string>& upstreams,
                                          const std::string& proxy) {
  (void)proxy;  // accepted for compatibility; upstreams are always dialled directly
  dns::DNSMode m;
  if (mode == "normal") {
    m = dns::kDNSNormal;
  } else if (mode == "fake-ip") {
    m = dns::kDNSFakeIP;
  } else if (mode == "redir-host") {
    m = dns::kDNSMapping;
  } else {
    return Error::Format("invalid enhanced-mode: {} (use normal|fake-ip|redir-host)", mode);
  }

  auto mains = ParseNameServer(upstreams);
  if (!mains) return Error::Wrap("parse nameserver", mains.error());
  auto defaults = ParseNameServer(kDefaultNameServers);
  if (!defaults) return Error::Wrap("parse default-nameserver", defaults.error());

  ParsedConfig cfg;
  cfg.listen = listen;
  cfg.enhanced_mode = m;
  cfg.dns_config.main = std::move(*mains);
  cfg.dns_config.default_servers = std::move(*defaults);
  cfg.dns_config.ipv6 = ipv6;
  cfg.dns_config.cache_algorithm = cache_algo;
  cfg.dns_config.cache_max_size = static_cast<int>(cache_size);
  cfg.enhancer_cfg.ipv6 = ipv6;
  cfg.enhancer_cfg.enhanced_mode = m;
  cfg.enhancer_cfg.fake_ip_ttl = fakeip_ttl;
  cfg.enhancer_cfg.use_hosts = true;

  if (m == dns::kDNSFakeIP) {
    auto prefix = netip::IPPrefix::Parse(fakeip_range);
    if (!prefix) return Error::Wrap("parse fake-ip-range", prefix.error());
    auto pool = fakeip::Pool::New({*prefix, 0, false});
    if (!pool) return Error::Wrap("create fakeip pool", pool.error());
    cfg.enhancer_cfg.fake_ip_pool = std::move(*pool);
    auto skipper =
        fakeip::BuildSkipper(std::span<const std::string_view>(fakeip::kDefaultFakeIPFilter), "blacklist");
    if (!skipper) return Error::Wrap("build fakeip skipper", skipper.error());
    cfg.enhancer_cfg.fake_ip_skipper = std::move(*skipper);
  }
  return cfg;
}

std::vector<std::string> DetectSystemDNS() {
  auto found = platform::SystemDNS();
  if (!found.empty()) return found;
  return kDefaultNameServers;
}

}  // namespace ombrix::config
