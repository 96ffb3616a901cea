// The flags configuration: modes, pools, the built-in filter and default nameservers, errors.
#include <gtest/gtest.h>

#include "config/config.h"

namespace ombrix::config {
namespace {

Result<ParsedConfig> Build(const std::string& mode, const std::string& range = "198.18.0.1/16",
                           std::vector<std::string> ups = {"9.9.9.9"}, int64_t ttl = 1) {
  return BuildConfigFromFlags(":53", mode, range, ttl, 100, "arc", false, ups, "");
}

TEST(BuildConfigFromFlags, FakeIPModeBuildsPoolAndBuiltInFilter) {
  auto cfg = Build("fake-ip", "198.18.0.1/16", {"9.9.9.9", "tls://1.1.1.1"}, 0);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->listen, ":53");
  EXPECT_EQ(cfg->enhanced_mode, dns::kDNSFakeIP);
  EXPECT_EQ(cfg->enhancer_cfg.enhanced_mode, dns::kDNSFakeIP);
  ASSERT_TRUE(cfg->enhancer_cfg.fake_ip_pool);
  EXPECT_EQ(cfg->enhancer_cfg.fake_ip_pool->String(), "198.18.0.1/16");
  EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_pool6);
  ASSERT_TRUE(cfg->enhancer_cfg.fake_ip_skipper);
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
  for (const std::string mode : {"normal", "redir-host"}) {
    auto cfg = Build(mode, "not a range");
    ASSERT_TRUE(cfg) << mode;
    EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_pool);
    EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_skipper);
  }
  EXPECT_EQ(Build("redir-host")->enhanced_mode, dns::kDNSMapping);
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
    EXPECT_EQ(cfg.error().Text().rfind(c.prefix, 0), 0u) << cfg.error().Text();
  }
  EXPECT_TRUE(Build("normal", "", {}));  // an empty upstream list is not an error here
}

}  // namespace
}  // namespace ombrix::config
