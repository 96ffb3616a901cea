#include "config/config.h"

#include <optional>

#include "common/netip.h"
#include "common/strings.h"
#include "component/fakeip/pool.h"
#include "component/fakeip/skipper.h"
#include "config/nameserver.h"
#include "net/listen.h"
#include "platform/platform.h"
#include "platform/system_dns.h"

namespace ombrix::config {

namespace {

// The three modes a user can configure, by their exact (case-sensitive) names.
std::optional<dns::DNSMode> ModeFromName(const std::string& name) {
  if (name == "normal") return dns::kDNSNormal;
  if (name == "fake-ip") return dns::kDNSFakeIP;
  if (name == "redir-host") return dns::kDNSMapping;
  return std::nullopt;
}

// A fake-address pool over `range`, which must be of the pool's family: a pool of the other
// family would hand out addresses that the A (or AAAA) answers cannot carry. `key` names the
// setting and `pool_name` the pool in the errors.
Result<std::shared_ptr<fakeip::Pool>> NewFakeIPPool(const std::string& range, bool ipv6,
                                                    const std::string& key, const std::string& pool_name) {
  auto prefix = netip::IPPrefix::Parse(range);
  if (!prefix) return Error::Wrap("parse " + key, prefix.error());
  if (prefix->Addr().Is6() != ipv6) {
    return Error::Wrap("parse " + key,
                       Error::Format("{} is not an {} prefix", range, ipv6 ? "IPv6" : "IPv4"));
  }
  auto pool = fakeip::Pool::New({*prefix, 0, false});
  if (!pool) return Error::Wrap("create " + pool_name, pool.error());
  return pool;
}

void FillCommon(ParsedConfig& cfg, dns::DNSMode mode, bool ipv6, int64_t fake_ip_ttl) {
  cfg.enhanced_mode = mode;
  cfg.dns_config.ipv6 = ipv6;
  cfg.enhancer_cfg.ipv6 = ipv6;
  cfg.enhancer_cfg.enhanced_mode = mode;
  cfg.enhancer_cfg.fake_ip_ttl = fake_ip_ttl;
  cfg.enhancer_cfg.use_hosts = true;
}

}  // namespace

Result<ParsedConfig> BuildConfigFromFlags(const std::string& listen, const std::string& mode,
                                          const std::string& fakeip_range, int64_t fakeip_ttl,
                                          int64_t cache_size, const std::string& cache_algo, bool ipv6,
                                          const std::vector<std::string>& upstreams,
                                          const std::string& proxy) {
  (void)proxy;  // accepted for compatibility; upstreams are always dialled directly
  const auto m = ModeFromName(mode);
  if (!m) return Error::Format("invalid enhanced-mode: {} (use normal|fake-ip|redir-host)", mode);
  if (Error err = CheckListenAddress(listen)) return err;

  auto mains = ParseNameServer(upstreams);
  if (!mains) return Error::Wrap("parse nameserver", mains.error());
  auto defaults = ParseNameServer(kDefaultNameServers);
  if (!defaults) return Error::Wrap("parse default-nameserver", defaults.error());

  ParsedConfig cfg;
  cfg.listen = listen;
  FillCommon(cfg, *m, ipv6, fakeip_ttl);  // a TTL below 1 is raised by the enhancer
  cfg.dns_config.main = std::move(*mains);
  cfg.dns_config.default_servers = std::move(*defaults);
  cfg.dns_config.cache_algorithm = cache_algo;
  cfg.dns_config.cache_max_size = static_cast<int>(cache_size);

  if (*m == dns::kDNSFakeIP) {
    auto pool = NewFakeIPPool(fakeip_range, false, "fake-ip-range", "fakeip pool");
    if (!pool) return pool.error();
    cfg.enhancer_cfg.fake_ip_pool = std::move(*pool);
    auto skipper =
        fakeip::BuildSkipper(std::span<const std::string_view>(fakeip::kDefaultFakeIPFilter), "blacklist");
    if (!skipper) return Error::Wrap("build fakeip skipper", skipper.error());
    cfg.enhancer_cfg.fake_ip_skipper = std::move(*skipper);
  }
  return cfg;
}

Error CheckListenAddress(const std::string& listen) {
  auto target = net::ParseListenAddr(listen);
  if (!target) return Error::Wrap("invalid listen address " + Quote(listen), target.error());
  return {};
}

Result<ParsedConfig> LoadConfig(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return Error::Wrap("read config", data.error());
  auto raw = DecodeRawConfig(*data);
  if (!raw) return Error::Wrap("parse config", raw.error());
  return BuildConfigFromRaw(std::move(*raw));
}

Result<ParsedConfig> BuildConfigFromRaw(RawConfig raw) {
  if (raw.listen.empty()) raw.listen = "0.0.0.0:53";
  if (raw.enhanced_mode.empty()) raw.enhanced_mode = "normal";
  if (raw.fake_ip_range.empty()) raw.fake_ip_range = kDefaultFakeIPRange;
  if (raw.fake_ip_ttl <= 0) raw.fake_ip_ttl = 1;
  if (Error err = CheckListenAddress(raw.listen)) return err;

  const auto m = ModeFromName(raw.enhanced_mode);
  if (!m) return Error::Format("unsupported enhanced-mode: {}", raw.enhanced_mode);

  auto mains = ParseNameServer(raw.nameserver);
  if (!mains) return Error::Wrap("parse nameserver", mains.error());
  if (mains->empty()) return Error::New("nameserver list is empty");
  std::vector<dns::NameServer> fallback, defaults;
  if (!raw.fallback.empty()) {
    auto parsed = ParseNameServer(raw.fallback);
    if (!parsed) return Error::Wrap("parse fallback", parsed.error());
    fallback = std::move(*parsed);
  }
  if (!raw.default_nameserver.empty()) {
    auto parsed = ParseNameServer(raw.default_nameserver);
    if (!parsed) return Error::Wrap("parse default-nameserver", parsed.error());
    defaults = std::move(*parsed);
  }
  auto policies = ParseNameServerPolicy(raw.nameserver_policy);
  if (!policies) return Error::Wrap("parse nameserver-policy", policies.error());

  ParsedConfig cfg;
  cfg.listen = raw.listen;
  FillCommon(cfg, *m, raw.ipv6, raw.fake_ip_ttl);
  cfg.dns_config.main = std::move(*mains);
  cfg.dns_config.fallback = std::move(fallback);
  cfg.dns_config.default_servers = std::move(defaults);
  cfg.dns_config.policy = std::move(*policies);
  cfg.dns_config.cache_algorithm = raw.cache_algorithm;  // the size stays the resolver's default
  cfg.dns_config.cache_max_bytes = raw.cache_max_bytes;
  cfg.hosts_map = std::move(raw.hosts);
  cfg.fallback_filter = std::move(raw.fallback_filter);

  if (*m == dns::kDNSFakeIP) {
    auto pool = NewFakeIPPool(raw.fake_ip_range, false, "fake-ip-range", "fakeip pool");
    if (!pool) return pool.error();
    cfg.enhancer_cfg.fake_ip_pool = std::move(*pool);
    if (raw.ipv6 && !raw.fake_ip_range6.empty()) {
      auto pool6 = NewFakeIPPool(raw.fake_ip_range6, true, "fake-ip-range6", "fakeip pool6");
      if (!pool6) return pool6.error();
      cfg.enhancer_cfg.fake_ip_pool6 = std::move(*pool6);
    }
    auto skipper = fakeip::BuildSkipper(raw.fake_ip_filter, raw.fake_ip_filter_mode);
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
