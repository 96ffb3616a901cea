// The flags configuration: modes, pools, the built-in filter and default nameservers, errors.
#include <gtest/gtest.h>

#include "config/config.h"

namespace ombrix::config {
namespace {

Result<parsedConfig> Build(const std::string& mode, const std::string& range = "198.18.0.1/16",
                           std::vector<std::string> ups = {"9.9.9.9"}, int64_t ttl = 1) {
  return buildConfigFromFlags(":53", mode, range, ttl, 100, "arc", false, ups, "");
}

TEST(BuildConfigFromFlags, FakeIPModeBuildsPoolAndBuiltInFilter) {
  auto cfg = Build("fake-ip", "198.18.0.1/16", {"9.9.9.9", "tls://1.1.1.1"}, 0);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Listen, ":53");
  EXPECT_EQ(cfg->EnhancedMode, dns::DNSFakeIP);
  EXPECT_EQ(cfg->EnhancerCfg.EnhancedMode, dns::DNSFakeIP);
  ASSERT_TRUE(cfg->EnhancerCfg.FakeIPPool);
  EXPECT_EQ(cfg->EnhancerCfg.FakeIPPool->String(), "198.18.0.1/16");
  EXPECT_FALSE(cfg->EnhancerCfg.FakeIPPool6);
  ASSERT_TRUE(cfg->EnhancerCfg.FakeIPSkipper);
  for (const char* skipped : {"printer.lan", "box.local", "time.windows.com", "ntp.ubuntu.net"}) {
    EXPECT_TRUE(cfg->EnhancerCfg.FakeIPSkipper->ShouldSkipped(skipped)) << skipped;
  }
  EXPECT_FALSE(cfg->EnhancerCfg.FakeIPSkipper->ShouldSkipped("example.com"));
  EXPECT_EQ(cfg->EnhancerCfg.FakeIPTTL, 0);  // raised to 1 by the enhancer, not here
  EXPECT_TRUE(cfg->EnhancerCfg.UseHosts);
  ASSERT_EQ(cfg->DNSConfig.Main.size(), 2u);
  EXPECT_EQ(cfg->DNSConfig.Main[1].Net, "tls");
  ASSERT_EQ(cfg->DNSConfig.Default.size(), 2u);
  EXPECT_EQ(cfg->DNSConfig.Default[0].Addr, "8.8.8.8:53");
  EXPECT_EQ(cfg->DNSConfig.Default[1].Addr, "1.1.1.1:53");
  EXPECT_TRUE(cfg->DNSConfig.Fallback.empty());
  EXPECT_TRUE(cfg->DNSConfig.Policy.empty());
  EXPECT_EQ(cfg->DNSConfig.CacheAlgorithm, "arc");
  EXPECT_EQ(cfg->DNSConfig.CacheMaxSize, 100);
  EXPECT_FALSE(cfg->systemDNS);
}

TEST(BuildConfigFromFlags, OtherModesLookAtNoRange) {
  for (const std::string mode : {"normal", "redir-host"}) {
    auto cfg = Build(mode, "not a range");
    ASSERT_TRUE(cfg) << mode;
    EXPECT_FALSE(cfg->EnhancerCfg.FakeIPPool);
    EXPECT_FALSE(cfg->EnhancerCfg.FakeIPSkipper);
  }
  EXPECT_EQ(Build("redir-host")->EnhancedMode, dns::DNSMapping);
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
    EXPECT_EQ(cfg.error().text().rfind(c.prefix, 0), 0u) << cfg.error().text();
  }
  EXPECT_TRUE(Build("normal", "", {}));  // an empty upstream list is not an error here
}

}  // namespace
}  // namespace ombrix::config
