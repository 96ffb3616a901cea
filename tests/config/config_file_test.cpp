// The file configuration: defaults, every key, the errors of each step and the two fake-IP pool
// families, and the stored policies as they join the configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "config/stored_policy.h"
#include "support/temp_dir.h"

namespace ombrix::config {
namespace {

class ConfigFile : public testing::TempDirTest {
 protected:
  Result<ParsedConfig> Load(const std::string& yaml) {
    std::ofstream(Path("config.yaml")) << yaml;
    return LoadConfig(Path("config.yaml"));
  }
};

TEST_F(ConfigFile, OneNameserverGivesTheFileDefaults) {
  auto cfg = Load("nameserver:\n  - 127.0.0.1\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->listen, "0.0.0.0:53");
  EXPECT_EQ(cfg->enhanced_mode, dns::kDNSNormal);
  EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_pool);
  EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_pool6);
  EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_skipper);
  EXPECT_EQ(cfg->enhancer_cfg.fake_ip_ttl, 1);
  EXPECT_TRUE(cfg->enhancer_cfg.use_hosts);
  ASSERT_EQ(cfg->dns_config.main.size(), 1u);
  EXPECT_EQ(cfg->dns_config.main[0].addr, "127.0.0.1:53");
  EXPECT_TRUE(cfg->dns_config.default_servers.empty());
  EXPECT_TRUE(cfg->dns_config.fallback.empty());
  EXPECT_TRUE(cfg->dns_config.policy.empty());
  EXPECT_EQ(cfg->dns_config.cache_max_size, 0);  // the resolver's own default size
  EXPECT_EQ(cfg->dns_config.cache_algorithm, "");
  EXPECT_FALSE(cfg->system_dns);
}

TEST_F(ConfigFile, EveryKey) {
  auto cfg = Load(R"(
listen: 127.0.0.1:5353
ipv6: true
enhanced-mode: fake-ip
fake-ip-range: 10.10.0.1/16
fake-ip-range6: fd00::/120
fake-ip-filter: ["*.lan", "+.corp.example"]
fake-ip-filter-mode: whitelist
fake-ip-ttl: 7
nameserver: [udp://127.0.0.1, tcp://127.0.0.1:5300, "127.0.0.1"]
fallback: [tcp://127.0.0.2]
default-nameserver: [127.0.0.3]
nameserver-policy:
  "+.b.example": rcode://refused
  "a.example": udp://127.0.0.4
fallback-filter:
  geoip: true
  geoip-code: NL
  ipcidr: [240.0.0.0/4]
  domain: ["+.google.com"]
hosts:
  router.lan: 192.168.1.1
cache-algorithm: arc
cache-max-bytes: 1048576
unknown-key: {ignored: true}
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->listen, "127.0.0.1:5353");
  EXPECT_EQ(cfg->enhanced_mode, dns::kDNSFakeIP);
  EXPECT_TRUE(cfg->dns_config.ipv6);
  EXPECT_TRUE(cfg->enhancer_cfg.ipv6);
  ASSERT_TRUE(cfg->enhancer_cfg.fake_ip_pool);
  EXPECT_EQ(cfg->enhancer_cfg.fake_ip_pool->String(), "10.10.0.1/16");
  ASSERT_TRUE(cfg->enhancer_cfg.fake_ip_pool6);
  EXPECT_EQ(cfg->enhancer_cfg.fake_ip_pool6->String(), "fd00::/120");
  ASSERT_TRUE(cfg->enhancer_cfg.fake_ip_skipper);
  EXPECT_EQ(cfg->enhancer_cfg.fake_ip_skipper->mode, fakeip::FilterMode::kWhitelist);
  EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_skipper->ShouldSkipped("printer.lan"));
  EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_skipper->ShouldSkipped("corp.example"));
  EXPECT_TRUE(cfg->enhancer_cfg.fake_ip_skipper->ShouldSkipped("example.com"));
  EXPECT_EQ(cfg->enhancer_cfg.fake_ip_ttl, 7);
  ASSERT_EQ(cfg->dns_config.main.size(), 2u);  // udp://127.0.0.1 and 127.0.0.1 are one server
  EXPECT_EQ(cfg->dns_config.main[1].net, "tcp");
  ASSERT_EQ(cfg->dns_config.fallback.size(), 1u);
  EXPECT_EQ(cfg->dns_config.fallback[0].addr, "127.0.0.2:53");
  ASSERT_EQ(cfg->dns_config.default_servers.size(), 1u);
  ASSERT_EQ(cfg->dns_config.policy.size(), 2u);
  EXPECT_EQ(cfg->dns_config.policy[0].domain, "+.b.example");
  EXPECT_EQ(cfg->dns_config.policy[0].name_servers[0].net, "rcode");
  EXPECT_EQ(cfg->dns_config.policy[1].domain, "a.example");  // not normalised
  EXPECT_EQ(cfg->dns_config.cache_algorithm, "arc");
  EXPECT_EQ(cfg->dns_config.cache_max_bytes, 1048576);
  EXPECT_EQ(cfg->hosts_map, (std::map<std::string, std::string>{{"router.lan", "192.168.1.1"}}));
  EXPECT_EQ(cfg->fallback_filter,
            (FallbackFilter{
                .geoip = true, .geoip_code = "NL", .ipcidr = {"240.0.0.0/4"}, .domain = {"+.google.com"}}));
}

TEST_F(ConfigFile, FakeIPDefaultsAndWhatOtherModesIgnore) {
  auto fake = Load(
      "enhanced-mode: fake-ip\nfake-ip-ttl: -3\nfake-ip-filter-mode: whitelist\nnameserver: [1.1.1.1]\n");
  ASSERT_TRUE(fake) << fake.error().Text();
  EXPECT_EQ(fake->enhancer_cfg.fake_ip_pool->String(), "198.18.0.1/16");
  EXPECT_EQ(fake->enhancer_cfg.fake_ip_ttl, 1);
  // An empty filter is a blacklist that skips nothing, whatever the mode says.
  EXPECT_EQ(fake->enhancer_cfg.fake_ip_skipper->mode, fakeip::FilterMode::kBlacklist);
  EXPECT_TRUE(fake->enhancer_cfg.fake_ip_skipper->host.empty());
  // Without ipv6 the IPv6 range is not even looked at.
  EXPECT_TRUE(Load("enhanced-mode: fake-ip\nfake-ip-range6: nonsense\nnameserver: [1.1.1.1]\n"));

  for (const std::string mode : {"normal", "redir-host"}) {
    auto cfg =
        Load("enhanced-mode: " + mode +
             "\nfake-ip-range: bad\nfake-ip-range6: bad\nfake-ip-filter: ['..']\nnameserver: [1.1.1.1]\n");
    ASSERT_TRUE(cfg) << mode << ": " << cfg.error().Text();
    EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_pool);
  }
}

TEST_F(ConfigFile, Errors) {
  struct Case {
    std::string yaml, want;  // want: the whole text, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"nameserver: 1.1.1.1\n",
       "parse config: line 1, column 13: nameserver: expected a list of texts, found a text"},
      {"nameserver: [1.1.1.1\n", "parse config: line 2, column 1: ..."},
      {"- just\n- a list\n", "parse config: line 1, column 1: expected a mapping of keys, found a list"},
      {"ipv6: maybe\nnameserver: [1.1.1.1]\n",
       "parse config: line 1, column 7: ipv6: expected true or false, found \"maybe\""},
      {"fake-ip-ttl: 1.5\nnameserver: [1.1.1.1]\n",
       "parse config: line 1, column 14: fake-ip-ttl: expected an integer, found \"1.5\""},
      {"cache-max-bytes: 64MB\nnameserver: [1.1.1.1]\n",
       "parse config: line 1, column 18: cache-max-bytes: expected a number of bytes, found \"64MB\""},
      {"cache-max-bytes: -1\nnameserver: [1.1.1.1]\n",
       "parse config: line 1, column 18: cache-max-bytes: expected a number of bytes, found -1"},
      {"listen: [a]\n", "parse config: line 1, column 9: listen: expected a text, found a list"},
      {"hosts: [a]\n", "parse config: line 1, column 8: hosts: expected a mapping, found a list"},
      {"nameserver-policy:\n  a.example: [1.1.1.1]\n",
       "parse config: line 2, column 14: nameserver-policy[a.example]: expected a text, found a list"},
      {"fallback-filter: {geoip: 3}\n",
       "parse config: line 1, column 26: fallback-filter.geoip: expected true or false, found \"3\""},
      {"", "nameserver list is empty"},
      {"nameserver: []\n", "nameserver list is empty"},
      {"nameserver:\n", "nameserver list is empty"},
      {"enhanced-mode: Fake-IP\nnameserver: [1.1.1.1]\n", "unsupported enhanced-mode: Fake-IP"},
      {"nameserver: [1.1.1.1, 'ftp://x']\n", "parse nameserver: nameserver[1] unsupported scheme: ftp"},
      {"nameserver: [1.1.1.1]\nfallback: ['8.8.8.8:53']\n",
       "parse fallback: nameserver[0] format error: ..."},
      {"nameserver: [1.1.1.1]\ndefault-nameserver: ['ftp://x']\n",
       "parse default-nameserver: nameserver[0] unsupported scheme: ftp"},
      {"nameserver: [1.1.1.1]\nnameserver-policy: {a.example: 'ftp://x'}\n",
       "parse nameserver-policy: nameserver-policy[a.example]: nameserver[0] unsupported scheme: ftp"},
      {"enhanced-mode: fake-ip\nfake-ip-range: 198.18.0.1\nnameserver: [1.1.1.1]\n",
       "parse fake-ip-range: ..."},
      {"enhanced-mode: fake-ip\nfake-ip-range: 10.0.0.0/30\nnameserver: [1.1.1.1]\n",
       "create fakeip pool: ipnet don't have valid ip"},
      // A range of the other family would make A answers carry IPv6 addresses (and the reverse).
      {"enhanced-mode: fake-ip\nfake-ip-range: 2001:db8::/120\nnameserver: [1.1.1.1]\n",
       "parse fake-ip-range: 2001:db8::/120 is not an IPv4 prefix"},
      {"enhanced-mode: fake-ip\nipv6: true\nfake-ip-range6: 10.0.0.0/24\nnameserver: [1.1.1.1]\n",
       "parse fake-ip-range6: 10.0.0.0/24 is not an IPv6 prefix"},
      {"enhanced-mode: fake-ip\nipv6: true\nfake-ip-range6: fd00::/126\nnameserver: [1.1.1.1]\n",
       "create fakeip pool6: ipnet don't have valid ip"},
      {"enhanced-mode: fake-ip\nfake-ip-filter: ['*.lan', 'a..b']\nnameserver: [1.1.1.1]\n",
       "build fakeip skipper: insert fakeip filter domain \"a..b\": invalid domain"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.yaml);
    ASSERT_FALSE(cfg) << c.yaml;
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(cfg.error().Text().starts_with(c.want.substr(0, c.want.size() - 3))) << cfg.error().Text();
    } else {
      EXPECT_EQ(cfg.error().Text(), c.want) << c.yaml;
    }
  }
  auto missing = LoadConfig(dir_ + "/none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "read config: open " + dir_ + "/none.yaml: no such file or directory");
}

// What the writer makes reads back the same, texts that YAML would otherwise take for something
// else included.
TEST(RawConfigWriter, WrittenConfigReadsBackTheSame) {
  RawConfig c;
  c.listen = "[::1]:53";
  c.ipv6 = true;
  c.enhanced_mode = "fake-ip";
  c.fake_ip_range = "true";
  c.fake_ip_filter = {"*.lan", "&anchor", "- dash", "# not a comment", "", "tab\there", "new\nline"};
  c.fake_ip_filter_mode = "null";
  c.fake_ip_ttl = -7;
  c.nameserver = {"tls://1.1.1.1#skip-cert-verify=true", "'quoted'", "\"double\"", "caf\xc3\xa9"};
  c.nameserver_policy = {{"+.a.example", "udp://10.0.0.1"}, {"+.a.example", "rcode://refused"}, {"~", "{x}"}};
  c.fallback_filter = {true, "NL", {"240.0.0.0/4"}, {"+.google.com"}};
  c.hosts = {{"router.lan", "192.168.1.1"}, {"?", ": "}};
  c.cache_algorithm = "arc";
  c.cache_max_bytes = 1 << 20;
  const std::string written = EncodeRawConfig(c);
  auto again = DecodeRawConfig(written);
  ASSERT_TRUE(again.ok()) << again.error().Text() << "\n" << written;
  EXPECT_TRUE(*again == c) << written;
  auto empty = DecodeRawConfig(EncodeRawConfig({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(*empty == RawConfig{});
}

TEST_F(ConfigFile, DeepNestingIsAnErrorNotACrash) {
  auto cfg = Load("hosts: " + std::string(100000, '[') + "\n");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Text().starts_with("parse config: ")) << cfg.error().Text();
}

// A listen address is bound, never looked up: a name would go to the system's resolver, which may be
// this very server. The same rule for the flag and the file.
TEST_F(ConfigFile, ListenAddressesAreNumeric) {
  struct Case {
    std::string listen, error;  // error: the reason after the quoted value; empty when accepted
  } cases[] = {
      {":53", ""},
      {":0", ""},
      {"127.0.0.1:5353", ""},
      {"0.0.0.0:53", ""},
      {"[::1]:53", ""},
      {"[::]:53", ""},
      {"[2001:db8::1]:5353", ""},
      {"localhost:53", "host \"localhost\" is not an IP address"},
      {"300.0.0.1:40001", "host \"300.0.0.1\" is not an IP address"},
      {"dns.example:53", "host \"dns.example\" is not an IP address"},
      {"127.1:53", "host \"127.1\" is not an IP address"},
      {"0x7f.0.0.1:53", "host \"0x7f.0.0.1\" is not an IP address"},
      {"[localhost]:53", "host \"localhost\" is not an IP address"},
      {"127.0.0.1:domain", "invalid port \"domain\""},
      {"127.0.0.1:65536", "invalid port \"65536\""},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:53", "address ::1:53: too many colons in address"},
  };
  for (const auto& c : cases) {
    const std::string want = c.error.empty() ? "" : "invalid listen address \"" + c.listen + "\": " + c.error;
    const Error checked = CheckListenAddress(c.listen);
    EXPECT_EQ(checked.Text(), want) << c.listen;
    auto flags = BuildConfigFromFlags(c.listen, "normal", "", 1, 100, "lru", false, {"1.1.1.1"}, "");
    EXPECT_EQ(flags ? "" : flags.error().Text(), want) << c.listen;
    auto file = Load("listen: '" + c.listen + "'\nnameserver: [1.1.1.1]\n");
    EXPECT_EQ(file ? "" : file.error().Text(), want) << c.listen;
  }
}

TEST(BuildConfigFromFlags, RangeOfTheOtherFamilyIsRefused) {
  auto cfg = BuildConfigFromFlags(":53", "fake-ip", "2001:db8::/120", 1, 100, "lru", false, {"1.1.1.1"}, "");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "parse fake-ip-range: 2001:db8::/120 is not an IPv4 prefix");
}

TEST(StoredPolicies, UnusableNameserversAreLeftOutAndReported) {
  const std::vector<policy::PolicyEntry> entries = {
      {"+.one.example", {"ftp://x", "udp://127.0.0.1:5300", "rcode://nxdomain", "rcode://refused"}},
      {"+.two.example", {"rcode://nxdomain"}},
      {"three.example", {}},
  };
  std::vector<std::string> reports;
  auto policies =
      StoredPolicies(entries, [&](const policy::PolicyEntry& e, const std::string& text, const Error& err) {
        reports.push_back(e.domain + " " + text + ": " + err.Text());
      });
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0].domain, "+.one.example");
  ASSERT_EQ(policies[0].name_servers.size(), 2u);
  EXPECT_EQ(policies[0].name_servers[0].addr, "127.0.0.1:5300");
  EXPECT_EQ(policies[0].name_servers[1].addr, "refused");
  const std::string rcode_err =
      "unsupported RCode type: nxdomain (valid names: success, format_error, server_failure, name_error, "
      "not_implemented, refused)";
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "+.one.example ftp://x: nameserver[0] unsupported scheme: ftp",
                         "+.one.example rcode://nxdomain: " + rcode_err,
                         "+.two.example rcode://nxdomain: " + rcode_err,
                     }));
  EXPECT_EQ(StoredPolicies(entries).size(), 1u);  // the rebuild's silent form
}

}  // namespace
}  // namespace ombrix::config
