// The flags configuration: modes, pools, the built-in filter and default nameservers, errors.
#include <gtest/gtest.h>

#include "config/config.h"

namespace ombrix::config {
namespace {

// Fixes the listen address, a 100-entry arc cache, false and an empty last argument, so each test
// varies only mode, range, upstreams and TTL. The defaults give a valid fake-ip range, one plain
// upstream and a TTL of 1.
Result<ParsedConfig> Build(const std::string& mode, const std::string& range = "198.18.0.1/16",
                           std::vector<std::string> ups = {"9.9.9.9"}, int64_t ttl = 1) {
  return BuildConfigFromFlags(":53", mode, range, ttl, 100, "arc", false, ups, "");
}

TEST(BuildConfigFromFlags, FakeIpModeBuildsPoolAndBuiltInFilter) {
  auto cfg = Build("fake-ip", "198.18.0.1/16", {"9.9.9.9", "tls://1.1.1.1"}, 0);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->listen, ":53");
  EXPECT_EQ(cfg->enhanced_mode, dns::kDnsFakeIp);
  EXPECT_EQ(cfg->enhancer_cfg.enhanced_mode, dns::kDnsFakeIp);
  ASSERT_TRUE(cfg->enhancer_cfg.fake_ip_pool);
  EXPECT_EQ(cfg->enhancer_cfg.fake_ip_pool->String(), "198.18.0.1/16");
  EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_pool6);
  ASSERT_TRUE(cfg->enhancer_cfg.fake_ip_skipper);
  // The built-in filter must skip local names (.lan, .local) and these time-server hosts, while an
  // ordinary domain such as example.com still gets a fake address.
  for (const char* skipped : {"printer.lan", "box.local", "time.windows.com", "ntp.ubuntu.net"}) {
    EXPECT_TRUE(cfg->enhancer_cfg.fake_ip_skipper->ShouldSkipped(skipped)) << skipped;
  }
  EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_skipper->ShouldSkipped("example.com"));
  EXPECT_EQ(cfg->enhancer_cfg.fake_ip_ttl, 0);  // raised to 1 by the enhancer, not here
  EXPECT_TRUE(cfg->enhancer_cfg.use_hosts);
  ASSERT_EQ(cfg->dns_config.main.size(), 2u);
  EXPECT_EQ(cfg->dns_config.main[1].net, "tls");
  ASSERT_EQ(cfg->dns_config.default_servers.size(), 2u);
  EXPECT_EQ(cfg->dns_config.default_servers[0].addr, "8.8.8.8:53");
  EXPECT_EQ(cfg->dns_config.default_servers[1].addr, "1.1.1.1:53");
  EXPECT_TRUE(cfg->dns_config.fallback.empty());
  EXPECT_TRUE(cfg->dns_config.policy.empty());
  EXPECT_EQ(cfg->dns_config.cache_algorithm, "arc");
  EXPECT_EQ(cfg->dns_config.cache_max_size, 100);
  EXPECT_FALSE(cfg->system_dns);
}

TEST(BuildConfigFromFlags, OtherModesLookAtNoRange) {
  // "not a range" would fail to parse in fake-ip mode, so success here shows the range is read
  // only in fake-ip mode and no pool or filter is built otherwise.
  for (const std::string mode : {"normal", "redir-host"}) {
    auto cfg = Build(mode, "not a range");
    ASSERT_TRUE(cfg) << mode;
    EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_pool);
    EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_skipper);
  }
  EXPECT_EQ(Build("redir-host")->enhanced_mode, dns::kDnsMapping);
}

TEST(BuildConfigFromFlags, Errors) {
  struct Case {
    std::string mode, range;
    std::vector<std::string> ups;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"FAKE-IP",
       "198.18.0.1/16",
       {"9.9.9.9"},
       "invalid enhanced-mode: FAKE-IP (use normal|fake-ip|redir-host)"},
      {"fake-ip", "198.18.0.1", {"9.9.9.9"}, "parse fake-ip-range: "},
      {"fake-ip", "10.0.0.0/30", {"9.9.9.9"}, "create fakeip pool: ipnet don't have valid ip"},
      {"fake-ip", "198.18.0.1/16", {"9.9.9.9", "ftp://x"}, "parse nameserver: "},
  };
  for (const auto& c : cases) {
    auto cfg = Build(c.mode, c.range, c.ups);
    ASSERT_FALSE(cfg) << c.prefix;
    // rfind(prefix, 0) can only match at position 0, so this is a starts-with check; the text
    // after a prefix ending in ": " is not pinned.
    EXPECT_EQ(cfg.error().Text().rfind(c.prefix, 0), 0u) << cfg.error().Text();
  }
  EXPECT_TRUE(Build("normal", "", {}));  // an empty upstream list is not an error here
}

// Values that would be silently taken for something else are refused, naming what is accepted.
TEST(BuildConfigFromFlags, CacheAndRangeValues) {
  // An empty error means the case must build. Otherwise the error text must match exactly, and the
  // notes must be exactly the one note given, or none when note is empty.
  const struct {
    int64_t size;
    std::string algorithm, range, error, note;
  } cases[] = {
      {100, "arc", "198.18.0.1/16", "", ""},
      {1, "lru", "198.18.0.1/29", "", ""},
      {100, "lfu", "198.18.0.1/16", "invalid cache-algorithm: lfu (use lru|arc)", ""},
      {100, "ARC", "198.18.0.1/16", "invalid cache-algorithm: ARC (use lru|arc)", ""},
      {0, "lru", "198.18.0.1/16", "invalid cache-size: 0 (use a number of entries from 1 to 2147483647)", ""},
      {-5, "lru", "198.18.0.1/16", "invalid cache-size: -5 (use a number of entries from 1 to 2147483647)",
       ""},
      {int64_t{1} << 31, "lru", "198.18.0.1/16",
       "invalid cache-size: 2147483648 (use a number of entries from 1 to 2147483647)", ""},
      {100, "lru", "10.0.0.0/33",
       "parse fake-ip-range: ParsePrefix(\"10.0.0.0/33\"): prefix length out of range",
       "a range is an IPv4 address, \"/\" and a prefix length from 0 to 32, such as 198.18.0.1/16"},
      {100, "lru", "10.0.0.0/30", "create fakeip pool: ipnet don't have valid ip",
       "10.0.0.0/30 leaves no address to hand out: use a /29 or a larger range, such as 198.18.0.1/16"},
  };
  // Cache sizes run from 1 to 2147483647, so 1 << 31 (2147483648) is the first size refused. Among
  // these ranges, /29 is accepted and /30 is refused.
  for (const auto& c : cases) {
    auto cfg =
        BuildConfigFromFlags(":53", "fake-ip", c.range, 1, c.size, c.algorithm, false, {"1.1.1.1"}, "");
    const std::string label = c.algorithm + " " + std::to_string(c.size) + " " + c.range;
    if (c.error.empty()) {
      ASSERT_TRUE(cfg) << label << ": " << cfg.error().Text();
      EXPECT_EQ(cfg->dns_config.cache_max_size, c.size);
      EXPECT_EQ(cfg->dns_config.cache_algorithm, c.algorithm);
      continue;
    }
    ASSERT_FALSE(cfg) << label;
    EXPECT_EQ(cfg.error().Text(), c.error) << label;
    EXPECT_EQ(cfg.error().Notes(),
              c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note})
        << label;
  }
  // A falsy result means no error: ports 1 and 65535 are the accepted bounds, while 0 and 70000
  // give an error whose text names the range.
  EXPECT_FALSE(CheckControlPort(1));
  EXPECT_FALSE(CheckControlPort(65535));
  EXPECT_EQ(CheckControlPort(70000).Text(), "invalid control-port: 70000 (use a port from 1 to 65535)");
  EXPECT_EQ(CheckControlPort(0).Text(), "invalid control-port: 0 (use a port from 1 to 65535)");
}

}  // namespace
}  // namespace ombrix::config
