/*
 * Turns the start command's two inputs, the flags and a decoded YAML document, into one
 * ParsedConfig, checking each value before it is stored. Both builders share ModeFromName,
 * NewFakeIpPool and FillCommon, so the mode, the IPv6 switch and the fake-ip TTL reach the
 * resolver and the enhancer settings alike. LoadConfig reads the file, decodes it through a
 * ConfigSource and hands the result to BuildConfigFromRaw, which uses the same source to attach
 * the position of a failing key and to gather warnings. Checks run in a fixed order and the first
 * failure is returned. A fake-ip pool and skipper are built only in fake-ip mode.
 */
#include "config/config.h"

#include <optional>

#include "common/netip.h"
#include "common/strings.h"
#include "config/domain_pattern.h"
#include "config/nameserver.h"
#include "dns/fakeip/pool.h"
#include "dns/fakeip/skipper.h"
#include "domain/domain_trie.h"
#include "net/listen.h"
#include "platform/platform.h"
#include "platform/system_dns.h"

namespace ombrix::config {

namespace {

// The three modes a user can configure, by their exact (case-sensitive) names.
std::optional<dns::DnsMode> ModeFromName(const std::string& name) {
  if (name == "normal") return dns::kDnsNormal;
  if (name == "fake-ip") return dns::kDnsFakeIp;
  if (name == "redir-host") return dns::kDnsMapping;
  // Any other spelling, such as "Fake-IP" or "fakeip", yields nullopt. The flags path reports that
  // as invalid. The file path first turns an empty value into "normal".
  return std::nullopt;
}

// A fake-address pool over `range`, which must be of the pool's family: a pool of the other
// family would hand out addresses that the A (or AAAA) answers cannot carry. `key` names the
// setting and `pool_name` the pool in the errors.
Result<std::shared_ptr<dns::fakeip::Pool>> NewFakeIpPool(const std::string& range, bool ipv6,
                                                         const std::string& key,
                                                         const std::string& pool_name) {
  // The example in the note matches the requested family, so an IPv6 key is never shown an IPv4
  // range.
  const std::string example = ipv6 ? "fdfe:dcba:9876::1/64" : kDefaultFakeIpRange;
  auto prefix = netip::IpPrefix::Parse(range);
  if (!prefix) {
    return Error::WithNote(
        Error::Wrap("parse " + key, prefix.error()),
        fmt::format("a range is an {} address, \"/\" and a prefix length from 0 to {}, such as {}",
                    ipv6 ? "IPv6" : "IPv4", ipv6 ? 128 : 32, example));
  }
  if (prefix->Addr().Is6() != ipv6) {
    return Error::Wrap("parse " + key,
                       Error::Format("{} is not an {} prefix", range, ipv6 ? "IPv6" : "IPv4"));
  }
  auto pool = dns::fakeip::Pool::New({*prefix, 0, false});
  // A range that parses but yields no pool is reported with the range itself and a note suggesting
  // a wider prefix of the same family.
  if (!pool) {
    return Error::WithNote(
        Error::Wrap("create " + pool_name, pool.error()),
        fmt::format("{} leaves no address to hand out: use a /{} or a larger range, such as {}", range,
                    ipv6 ? 125 : 29, example));
  }
  return pool;
}

// Writes the mode and the IPv6 switch into both the resolver settings and the enhancer settings,
// so the two receive the same values. The enhancer's hosts lookup is switched on whichever source
// is used.
void FillCommon(ParsedConfig& cfg, dns::DnsMode mode, bool ipv6, int64_t fake_ip_ttl) {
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
  // The checks run in this order: mode, listen address, cache algorithm, cache size. The first
  // failure is returned before any nameserver text is parsed.
  const auto m = ModeFromName(mode);
  if (!m) return Error::Format("invalid enhanced-mode: {} (use normal|fake-ip|redir-host)", mode);
  if (Error err = CheckListenAddress(listen)) return err;
  if (!IsCacheAlgorithm(cache_algo))
    return Error::Format("invalid cache-algorithm: {} (use lru|arc)", cache_algo);
  // 0 is what the configuration file leaves for "the resolver's default size"; a cache that keeps
  // nothing is not on offer, as the cache is also what serves expired answers while they refresh.
  if (cache_size < 1 || cache_size > kMaxCacheSize) {
    return Error::Format("invalid cache-size: {} (use a number of entries from 1 to {})", cache_size,
                         kMaxCacheSize);
  }

  auto mains = ParseNameServer(upstreams);
  if (!mains) return Error::Wrap("parse nameserver", mains.error());
  // The flags path always uses the built-in defaults as default servers. It sets no fallback list,
  // policies or hosts.
  auto defaults = ParseNameServer(kDefaultNameServers);
  if (!defaults) return Error::Wrap("parse default-nameserver", defaults.error());

  ParsedConfig cfg;
  cfg.listen = listen;
  FillCommon(cfg, *m, ipv6, fakeip_ttl);  // a TTL below 1 is raised by the enhancer
  cfg.dns_config.main = std::move(*mains);
  cfg.dns_config.default_servers = std::move(*defaults);
  cfg.dns_config.cache_algorithm = cache_algo;
  // The cast cannot narrow, because cache_size was bounded by kMaxCacheSize above.
  cfg.dns_config.cache_max_size = static_cast<int>(cache_size);

  // In fake-ip mode the flags give only an IPv4 pool, even when ipv6 is set, and they use the
  // built-in filter in blacklist mode.
  if (*m == dns::kDnsFakeIp) {
    auto pool = NewFakeIpPool(fakeip_range, false, "fake-ip-range", "fakeip pool");
    if (!pool) return pool.error();
    cfg.enhancer_cfg.fake_ip_pool = std::move(*pool);
    auto skipper = dns::fakeip::BuildSkipper(
        std::span<const std::string_view>(dns::fakeip::kDefaultFakeIpFilter), "blacklist");
    if (!skipper) return Error::Wrap("build fakeip skipper", skipper.error());
    cfg.enhancer_cfg.fake_ip_skipper = std::move(*skipper);
  }
  return cfg;
}

bool IsCacheAlgorithm(const std::string& name) {
  return name == "lru" || name == "arc";
}

Error CheckControlPort(int64_t port) {
  if (port >= 1 && port <= 65535) return {};
  return Error::Format("invalid control-port: {} (use a port from 1 to 65535)", port);
}

Error CheckListenAddress(const std::string& listen) {
  const std::string prefix = "invalid listen address " + Quote(listen);
  constexpr const char* kPortNote = "a port is a number from 1 to 65535";
  auto target = net::ParseListenAddr(listen);
  if (!target) {
    Error err = Error::Wrap(prefix, target.error());
    // The text parses as a bare IP address, so the missing port is what made the listener parse
    // fail. A text containing ":" is IPv6 and gets brackets: "::1" gives "did you mean [::1]:53?".
    if (netip::IpAddr::Parse(listen)) {
      // An address alone: the port is what is missing.
      const bool v6 = listen.find(':') != std::string::npos;
      return Error::WithNote(err, fmt::format("did you mean {}:53?", v6 ? "[" + listen + "]" : listen));
    }
    std::string host, port;
    // Host and port do split apart, so the port is what went wrong and the note on valid ports is
    // added. Any other failure keeps only the parser's own text.
    if (SplitHostPort(listen, &host, &port)) return Error::WithNote(err, kPortNote);
    return err;
  }
  // Port 0 would be a port of the system's choosing, which no client would know.
  if (target->port == 0) return Error::WithNote(Error::Wrap(prefix, Error::New("no port")), kPortNote);
  return {};
}

Result<ParsedConfig> LoadConfig(const std::string& path, std::vector<std::string>* warnings) {
  auto data = platform::ReadFile(path);
  if (!data) return Error::Wrap("read config", data.error());
  ConfigSource source;
  source.file = path;
  // The same source is passed to decoding and to building, so warnings from both stages collect in
  // it.
  auto raw = DecodeRawConfig(*data, &source);
  Result<ParsedConfig> cfg = raw ? BuildConfigFromRaw(std::move(*raw), &source)
                                 : Result<ParsedConfig>(Error::Wrap("parse config", raw.error()));
  // Warnings are copied out even when decoding or building failed, so a caller sees them next to
  // the error. Each is prefixed with the path and ", ".
  if (warnings) {
    for (const auto& w : source.warnings) warnings->push_back(path + ", " + w);
  }
  return cfg;
}

namespace {

// The nameserver texts of one list key, parsed; the error names the position of the failing one.
Result<std::vector<dns::NameServer>> ParseListAt(const std::vector<std::string>& texts,
                                                 const std::string& key, ConfigSource* source) {
  // `failed` receives the index of the rejected entry, which becomes the located key: a bad third
  // entry is reported at "nameserver[2]".
  size_t failed = 0;
  auto parsed = ParseNameServer(texts, &failed);
  if (!parsed) {
    Error err = Error::Wrap("parse " + key, parsed.error());
    return source ? source->Locate(err, fmt::format("{}[{}]", key, failed)) : err;
  }
  // Per-entry warnings are gathered only after the whole list has parsed, and only when a source
  // is there to receive them.
  if (source) {
    for (size_t i = 0; i < texts.size(); ++i) {
      for (const auto& w : NameServerWarnings(texts[i])) source->Warn(fmt::format("{}[{}]", key, i), w);
    }
  }
  return parsed;
}

// `hosts` is not answered from yet; its values are checked all the same, so that a file written
// today keeps working, unchanged in meaning, once it is.
Error CheckHosts(const std::map<std::string, std::string>& hosts, ConfigSource* source) {
  // std::map iterates in name order, so the first bad entry by name is the one reported. A name is
  // checked before its address.
  for (const auto& [name, addr] : hosts) {
    const std::string key = "hosts[" + name + "]";
    Error err;
    if (Error bad = CheckDomainPattern(name)) {
      err = Error::Wrap("hosts", bad);
    } else if (!netip::IpAddr::Parse(addr)) {
      err = Error::Format("{}: expected an IP address, found {}", key, Quote(addr));
    }
    if (err) return source ? source->Locate(err, key) : err;
  }
  return {};
}

}  // namespace

Result<ParsedConfig> BuildConfigFromRaw(RawConfig raw, ConfigSource* source) {
  auto locate = [&](const Error& err, const std::string& key) {
    return source ? source->Locate(err, key) : err;
  };
  // Empty values take the file defaults. A fake-ip TTL of zero or below becomes 1, so -5 is stored
  // as 1.
  if (raw.listen.empty()) raw.listen = "0.0.0.0:53";
  if (raw.enhanced_mode.empty()) raw.enhanced_mode = "normal";
  if (raw.fake_ip_range.empty()) raw.fake_ip_range = kDefaultFakeIpRange;
  if (raw.fake_ip_ttl <= 0) raw.fake_ip_ttl = 1;
  if (Error err = CheckListenAddress(raw.listen)) return locate(err, "listen");

  const auto m = ModeFromName(raw.enhanced_mode);
  if (!m) {
    return locate(Error::Format("unsupported enhanced-mode: {}", raw.enhanced_mode), "enhanced-mode");
  }

  auto mains = ParseListAt(raw.nameserver, "nameserver", source);
  if (!mains) return mains.error();
  // Only the main list is required. fallback and default-nameserver may be absent, which leaves
  // default_servers empty, unlike the flags path.
  if (mains->empty()) {
    return locate(Error::WithNote(Error::New("nameserver list is empty"),
                                  "name at least one upstream under the key nameserver, such as: nameserver: "
                                  "[\"tls://1.1.1.1\"]"),
                  "nameserver");
  }
  std::vector<dns::NameServer> fallback, defaults;
  if (!raw.fallback.empty()) {
    auto parsed = ParseListAt(raw.fallback, "fallback", source);
    if (!parsed) return parsed.error();
    fallback = std::move(*parsed);
  }
  if (!raw.default_nameserver.empty()) {
    auto parsed = ParseListAt(raw.default_nameserver, "default-nameserver", source);
    if (!parsed) return parsed.error();
    defaults = std::move(*parsed);
  }
  // Policy warnings need a source to go to; without one, they are skipped entirely.
  if (source) {
    for (const auto& [domain, server] : raw.nameserver_policy) {
      const std::string key = "nameserver-policy[" + domain + "]";
      // A pattern that breaks the syntax is left out by the resolver: say so rather than let it vanish.
      if (!domain::ValidAndSplitDomain(domain)) {
        source->Warn(key, CheckDomainPattern(domain).Text() + "; the policy is left out");
      } else if (Error odd = CheckDomainPattern(domain)) {
        source->Warn(key, odd.Text());
      }
      for (const auto& w : NameServerWarnings(server)) source->Warn(key, w);
    }
  }
  auto policies = ParseNameServerPolicy(raw.nameserver_policy);
  // The policy parser's error carries no position. The first policy whose server fails to parse on
  // its own is blamed; if every server parses alone, the error goes out unlocated.
  if (!policies) {
    Error err = Error::Wrap("parse nameserver-policy", policies.error());
    for (const auto& [domain, server] : raw.nameserver_policy) {
      if (!ParseNameServer({server})) return locate(err, "nameserver-policy[" + domain + "]");
    }
    return err;
  }
  if (Error err = CheckHosts(raw.hosts, source)) return err;

  ParsedConfig cfg;
  cfg.listen = raw.listen;
  FillCommon(cfg, *m, raw.ipv6, raw.fake_ip_ttl);
  cfg.dns_config.main = std::move(*mains);
  cfg.dns_config.fallback = std::move(fallback);
  cfg.dns_config.default_servers = std::move(defaults);
  cfg.dns_config.policy = std::move(*policies);
  // An empty cache-algorithm is allowed and is passed on as empty.
  if (!raw.cache_algorithm.empty() && !IsCacheAlgorithm(raw.cache_algorithm)) {
    return locate(Error::Format("unsupported cache-algorithm: {} (use lru|arc)", raw.cache_algorithm),
                  "cache-algorithm");
  }
  cfg.dns_config.cache_algorithm = raw.cache_algorithm;  // the size stays the resolver's default
  cfg.dns_config.cache_max_bytes = raw.cache_max_bytes;
  cfg.hosts_map = std::move(raw.hosts);
  cfg.fallback_filter = std::move(raw.fallback_filter);

  if (*m == dns::kDnsFakeIp) {
    auto pool = NewFakeIpPool(raw.fake_ip_range, false, "fake-ip-range", "fakeip pool");
    if (!pool) return locate(pool.error(), "fake-ip-range");
    cfg.enhancer_cfg.fake_ip_pool = std::move(*pool);
    // The IPv6 pool is built only when IPv6 is on and fake-ip-range6 is given; otherwise
    // fake_ip_pool6 is left as it is.
    if (raw.ipv6 && !raw.fake_ip_range6.empty()) {
      auto pool6 = NewFakeIpPool(raw.fake_ip_range6, true, "fake-ip-range6", "fakeip pool6");
      if (!pool6) return locate(pool6.error(), "fake-ip-range6");
      cfg.enhancer_cfg.fake_ip_pool6 = std::move(*pool6);
    }
    auto skipper = dns::fakeip::BuildSkipper(raw.fake_ip_filter, raw.fake_ip_filter_mode);
    // As with the policies, the skipper's error is located at the first filter entry the trie
    // rejects, such as fake-ip-filter[1]. When the trie rejects none, the error is returned
    // unlocated.
    if (!skipper) {
      Error err = Error::Wrap("build fakeip skipper", skipper.error());
      for (size_t i = 0; i < raw.fake_ip_filter.size(); ++i) {
        if (!domain::ValidAndSplitDomain(raw.fake_ip_filter[i])) {
          return locate(err, fmt::format("fake-ip-filter[{}]", i));
        }
      }
      return err;
    }
    cfg.enhancer_cfg.fake_ip_skipper = std::move(*skipper);
  }
  return cfg;
}

// The platform's list is used as it is when non-empty. Otherwise this returns the same built-in
// defaults as the flags path.
std::vector<std::string> DetectSystemDns() {
  auto found = platform::SystemDns();
  if (!found.empty()) return found;
  return kDefaultNameServers;
}

}  // namespace ombrix::config
