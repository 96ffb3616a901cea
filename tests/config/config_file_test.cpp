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

// Each Load writes the YAML to config.yaml in the test's folder, replacing the last one, then
// reads it back through LoadConfig. A vector passed as the second argument collects the warnings.
class ConfigFile : public testing::TempDirTest {
 protected:
  Result<ParsedConfig> Load(const std::string& yaml, std::vector<std::string>* warnings = nullptr) {
    std::ofstream(Path("config.yaml")) << yaml;
    return LoadConfig(Path("config.yaml"), warnings);
  }
};

TEST_F(ConfigFile, OneNameserverGivesTheFileDefaults) {
  // One address with no scheme and no port; every other key takes its file default.
  auto cfg = Load("nameserver:\n  - 127.0.0.1\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->listen, "0.0.0.0:53");
  EXPECT_EQ(cfg->enhanced_mode, dns::kDnsNormal);
  EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_pool);
  EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_pool6);
  EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_skipper);
  EXPECT_EQ(cfg->enhancer_cfg.fake_ip_ttl, 1);
  EXPECT_TRUE(cfg->enhancer_cfg.use_hosts);
  ASSERT_EQ(cfg->dns_config.main.size(), 1u);
  // The default port 53 is added to the bare address.
  EXPECT_EQ(cfg->dns_config.main[0].addr, "127.0.0.1:53");
  EXPECT_TRUE(cfg->dns_config.default_servers.empty());
  EXPECT_TRUE(cfg->dns_config.fallback.empty());
  EXPECT_TRUE(cfg->dns_config.policy.empty());
  EXPECT_EQ(cfg->dns_config.cache_max_size, 0);  // the resolver's own default size
  EXPECT_EQ(cfg->dns_config.cache_algorithm, "");
  EXPECT_FALSE(cfg->system_dns);
}

// Every supported key at once, plus an unknown key with a nested value that must not stop the
// load.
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
  EXPECT_EQ(cfg->enhanced_mode, dns::kDnsFakeIp);
  EXPECT_TRUE(cfg->dns_config.ipv6);
  EXPECT_TRUE(cfg->enhancer_cfg.ipv6);
  ASSERT_TRUE(cfg->enhancer_cfg.fake_ip_pool);
  EXPECT_EQ(cfg->enhancer_cfg.fake_ip_pool->String(), "10.10.0.1/16");
  ASSERT_TRUE(cfg->enhancer_cfg.fake_ip_pool6);
  EXPECT_EQ(cfg->enhancer_cfg.fake_ip_pool6->String(), "fd00::/120");
  ASSERT_TRUE(cfg->enhancer_cfg.fake_ip_skipper);
  EXPECT_EQ(cfg->enhancer_cfg.fake_ip_skipper->mode, dns::fakeip::FilterMode::kWhitelist);
  // In whitelist mode a name that matches the filter is not skipped and every other name is.
  // "+.corp.example" also covers corp.example itself.
  EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_skipper->ShouldSkipped("printer.lan"));
  EXPECT_FALSE(cfg->enhancer_cfg.fake_ip_skipper->ShouldSkipped("corp.example"));
  EXPECT_TRUE(cfg->enhancer_cfg.fake_ip_skipper->ShouldSkipped("example.com"));
  EXPECT_EQ(cfg->enhancer_cfg.fake_ip_ttl, 7);
  ASSERT_EQ(cfg->dns_config.main.size(), 2u);  // udp://127.0.0.1 and 127.0.0.1 are one server
  EXPECT_EQ(cfg->dns_config.main[1].net, "tcp");
  ASSERT_EQ(cfg->dns_config.fallback.size(), 1u);
  // The fallback server gets port 53 because its address named none.
  EXPECT_EQ(cfg->dns_config.fallback[0].addr, "127.0.0.2:53");
  ASSERT_EQ(cfg->dns_config.default_servers.size(), 1u);
  ASSERT_EQ(cfg->dns_config.policy.size(), 2u);
  EXPECT_EQ(cfg->dns_config.policy[0].domain, "+.b.example");
  EXPECT_EQ(cfg->dns_config.policy[0].name_servers[0].net, "rcode");
  EXPECT_EQ(cfg->dns_config.policy[1].domain, "a.example");  // not normalised
  EXPECT_EQ(cfg->dns_config.cache_algorithm, "arc");
  // 1048576 bytes is 1 MiB, taken as it is written.
  EXPECT_EQ(cfg->dns_config.cache_max_bytes, 1048576);
  EXPECT_EQ(cfg->hosts_map, (std::map<std::string, std::string>{{"router.lan", "192.168.1.1"}}));
  EXPECT_EQ(cfg->fallback_filter,
            (FallbackFilter{
                .geoip = true, .geoip_code = "NL", .ipcidr = {"240.0.0.0/4"}, .domain = {"+.google.com"}}));
}

TEST_F(ConfigFile, FakeIpDefaultsAndWhatOtherModesIgnore) {
  auto fake = Load(
      "enhanced-mode: fake-ip\nfake-ip-ttl: -3\nfake-ip-filter-mode: whitelist\nnameserver: [1.1.1.1]\n");
  ASSERT_TRUE(fake) << fake.error().Text();
  EXPECT_EQ(fake->enhancer_cfg.fake_ip_pool->String(), "198.18.0.1/16");
  EXPECT_EQ(fake->enhancer_cfg.fake_ip_ttl, 1);
  // An empty filter is a blacklist that skips nothing, whatever the mode says.
  EXPECT_EQ(fake->enhancer_cfg.fake_ip_skipper->mode, dns::fakeip::FilterMode::kBlacklist);
  EXPECT_TRUE(fake->enhancer_cfg.fake_ip_skipper->host.empty());
  // Without ipv6 the IPv6 range is not even looked at.
  EXPECT_TRUE(Load("enhanced-mode: fake-ip\nfake-ip-range6: nonsense\nnameserver: [1.1.1.1]\n"));

  // In the other modes none of the fake-ip values are checked: each of them is invalid here, yet
  // the load succeeds and no pool is made.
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
  // Each kind of error has its own text: YAML syntax and type errors give a line and column, then
  // come the empty nameserver list, the enhanced-mode name (case counts: "Fake-IP" is refused),
  // each server list, the fake-ip range and its family, a pool too small to hold an address (/30
  // and /126), the filter, the cache algorithm and the hosts.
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
      {"nameserver: [1.1.1.1]\ncache-algorithm: lfu\n", "unsupported cache-algorithm: lfu (use lru|arc)"},
      {"nameserver: [1.1.1.1]\nhosts: {x.test: not-an-ip}\n",
       "hosts[x.test]: expected an IP address, found \"not-an-ip\""},
      {"nameserver: [1.1.1.1]\nhosts: {'bad name': 192.0.2.1}\n",
       "hosts: invalid domain \"bad name\": a host name cannot hold \" \""},
  };
  // Every case must fail; a want that ends in "..." is compared as a prefix.
  for (const auto& c : cases) {
    auto cfg = Load(c.yaml);
    ASSERT_FALSE(cfg) << c.yaml;
    if (c.want.ends_with("...")) {
      // substr drops the three dots before the comparison.
      EXPECT_TRUE(cfg.error().Text().starts_with(c.want.substr(0, c.want.size() - 3))) << cfg.error().Text();
    } else {
      EXPECT_EQ(cfg.error().Text(), c.want) << c.yaml;
    }
  }
  // A file that does not exist gives an error on read.
  auto missing = LoadConfig(dir_ + "/none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "read config: open " + dir_ + "/none.yaml: no such file or directory");
}

// A value's error keeps its text and says on the next line where the value stands.
TEST_F(ConfigFile, ValueErrorsSayWhere) {
  const struct {
    std::string yaml, where;
  } cases[] = {
      {"listen: 127.0.0.1\nnameserver: [1.1.1.1]\n", "line 1, column 9"},
      {"nameserver: [1.1.1.1]\nenhanced-mode: Fake-IP\n", "line 2, column 16"},
      {"nameserver:\n  - 1.1.1.1\n  - ftp://x\n", "line 3, column 5"},
      {"nameserver: [1.1.1.1]\nfallback: [1.1.1.1, '8.8.8.8:53']\n", "line 2, column 21"},
      {"nameserver: [1.1.1.1]\ndefault-nameserver:\n  - ftp://x\n", "line 3, column 5"},
      {"nameserver: [1.1.1.1]\nnameserver-policy:\n  a.example: 1.1.1.1\n  b.example: ftp://x\n",
       "line 4, column 14"},
      {"nameserver: []\n", "line 1, column 13"},
      {"enhanced-mode: fake-ip\nfake-ip-range: 10.0.0.0/33\nnameserver: [1.1.1.1]\n", "line 2, column 16"},
      {"enhanced-mode: fake-ip\nnameserver: [1.1.1.1]\nfake-ip-filter: ['*.lan', 'a..b']\n",
       "line 3, column 27"},
      {"nameserver: [1.1.1.1]\ncache-algorithm: lfu\n", "line 2, column 18"},
      {"nameserver: [1.1.1.1]\nhosts:\n  router.lan: 192.168.1.1\n  x.test: not-an-ip\n",
       "line 4, column 11"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.yaml);
    ASSERT_FALSE(cfg) << c.yaml;
    // The first note holds the file's path and the value's position.
    const auto notes = cfg.error().Notes();
    ASSERT_FALSE(notes.empty()) << c.yaml;
    EXPECT_EQ(notes.front(), "at " + Path("config.yaml") + ", " + c.where) << c.yaml;
  }
}

// A key that nothing reads is nearly always a misspelt one.
TEST_F(ConfigFile, UnknownKeysAndOddValuesWarn) {
  // The wanted order is unknown top-level keys in file order, then the unknown key in
  // fallback-filter, then the odd nameserver value, then the unusable policy domain. Misspelt keys
  // also get a likely key, and a "dns" key points to the top level.
  std::vector<std::string> warnings;
  auto cfg = Load(
      "listen: 127.0.0.1:5353\n"
      "nameservers:\n"
      "  - 1.1.1.1\n"
      "nameserver: ['https://127.0.0.1/dns-query#h3=yes']\n"
      "fallback-filter:\n"
      "  geoip-cod: CN\n"
      "dns:\n"
      "  enhanced-mode: fake-ip\n"
      "colour: blue\n"
      "nameserver-policy:\n"
      "  'h*.lab.test': 1.1.1.1\n",
      &warnings);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  const std::string file = Path("config.yaml");
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{
          file + ", line 2, column 1: unknown key \"nameservers\" (did you mean \"nameserver\"?)",
          file + ", line 7, column 1: unknown key \"dns\"; the keys under it belong at the top level of this "
                 "file",
          file + ", line 9, column 1: unknown key \"colour\"",
          file + ", line 6, column 3: unknown key \"geoip-cod\" in fallback-filter (did you mean "
                 "\"geoip-code\"?)",
          file + ", line 4, column 14: nameserver \"https://127.0.0.1/dns-query#h3=yes\": h3=yes leaves h3 "
                 "off: only \"true\" turns it on",
          file + ", line 11, column 18: invalid domain \"h*.lab.test\": a \"*\" must be a whole label; the "
                 "policy is left out",
      }));
  // The misspelt key's list is not the nameserver list: the one that is, is.
  ASSERT_EQ(cfg->dns_config.main.size(), 1u);
  // The https server is kept although its #h3=yes part only gives a warning.
  EXPECT_EQ(cfg->dns_config.main[0].net, "https");
}

// What the writer makes reads back the same, texts that YAML would otherwise take for something
// else included.
TEST(RawConfigWriter, WrittenConfigReadsBackTheSame) {
  // The values are chosen so that, written bare, YAML would take them for something else: a
  // boolean, a null, an anchor, a list item, a comment, quoted text, a key, a mapping, a tab or a
  // line break, or an empty text.
  RawConfig c;
  c.listen = "[::1]:53";
  c.ipv6 = true;
  c.enhanced_mode = "fake-ip";
  c.fake_ip_range = "true";
  c.fake_ip_filter = {"*.lan", "&anchor", "- dash", "# not a comment", "", "tab\there", "new\nline"};
  c.fake_ip_filter_mode = "null";
  c.fake_ip_ttl = -7;
  c.nameserver = {"tls://1.1.1.1#skip-cert-verify=true", "'quoted'", "\"double\"", "caf\xc3\xa9"};
  // Two entries share a domain; both must come back, in order.
  c.nameserver_policy = {{"+.a.example", "udp://10.0.0.1"}, {"+.a.example", "rcode://refused"}, {"~", "{x}"}};
  c.fallback_filter = {true, "NL", {"240.0.0.0/4"}, {"+.google.com"}};
  c.hosts = {{"router.lan", "192.168.1.1"}, {"?", ": "}};
  c.cache_algorithm = "arc";
  c.cache_max_bytes = 1 << 20;
  const std::string written = EncodeRawConfig(c);
  auto again = DecodeRawConfig(written);
  ASSERT_TRUE(again.ok()) << again.error().Text() << "\n" << written;
  // Each field must come back equal; the written text is shown on failure.
  EXPECT_TRUE(*again == c) << written;
  // A config with every field at its default must come back the same too.
  auto empty = DecodeRawConfig(EncodeRawConfig({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(*empty == RawConfig{});
}

TEST_F(ConfigFile, DeepNestingIsAnErrorNotACrash) {
  // 100000 opening brackets must give a parse error rather than a crash.
  auto cfg = Load("hosts: " + std::string(100000, '[') + "\n");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Text().starts_with("parse config: ")) << cfg.error().Text();
}

// A listen address is bound, never looked up: a name would go to the system's resolver, which may be
// this very server. The same rule for the flag and the file.
TEST_F(ConfigFile, ListenAddressesAreNumeric) {
  // Each address goes through three paths: CheckListenAddress, the flags and the file. All three
  // must give the same text.
  struct Case {
    std::string listen, error;  // error: the reason after the quoted value; empty when accepted
  } cases[] = {
      {":53", ""},
      // A port of the system's choosing is one no client would know.
      {":0", "no port"},
      {"127.0.0.1:", "no port"},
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
    // The whole expected text: the quoted address and then the reason, or empty when the address
    // is accepted.
    const std::string want = c.error.empty() ? "" : "invalid listen address \"" + c.listen + "\": " + c.error;
    const Error checked = CheckListenAddress(c.listen);
    EXPECT_EQ(checked.Text(), want) << c.listen;
    // The same address through the flags path; the other arguments are a fixed, valid set.
    auto flags = BuildConfigFromFlags(c.listen, "normal", "", 1, 100, "lru", false, {"1.1.1.1"}, "");
    EXPECT_EQ(flags ? "" : flags.error().Text(), want) << c.listen;
    // Single quotes in the YAML keep the address as a text, so it reaches the check unchanged.
    auto file = Load("listen: '" + c.listen + "'\nnameserver: [1.1.1.1]\n");
    EXPECT_EQ(file ? "" : file.error().Text(), want) << c.listen;
  }
  // What would be right, on the lines after the error.
  EXPECT_EQ(CheckListenAddress("127.0.0.1").Notes(), std::vector<std::string>{"did you mean 127.0.0.1:53?"});
  EXPECT_EQ(CheckListenAddress("::1").Notes(), std::vector<std::string>{"did you mean [::1]:53?"});
  // A port out of range gets the allowed range as a note, rather than a guess.
  EXPECT_EQ(CheckListenAddress("127.0.0.1:105537").Notes(),
            std::vector<std::string>{"a port is a number from 1 to 65535"});
}

TEST(BuildConfigFromFlags, RangeOfTheOtherFamilyIsRefused) {
  // An IPv6 range given for the IPv4 pool through the flags gets the same error text as in a file.
  auto cfg = BuildConfigFromFlags(":53", "fake-ip", "2001:db8::/120", 1, 100, "lru", false, {"1.1.1.1"}, "");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "parse fake-ip-range: 2001:db8::/120 is not an IPv4 prefix");
}

// StoredPolicies leaves out each unusable nameserver on its own, and then any entry with no
// nameserver left. Each problem is passed to the callback in order. Here +.one.example keeps two
// of its four servers, +.two.example loses its only one, three.example has none and gives no
// report, and the last two fail on their domain.
TEST(StoredPolicies, UnusableEntriesAndNameserversAreLeftOutAndReported) {
  const std::vector<policy::PolicyEntry> entries = {
      {"+.one.example", {"ftp://x", "udp://127.0.0.1:5300", "rcode://nxdomain", "rcode://refused"}},
      {"+.two.example", {"rcode://nxdomain"}},
      {"three.example", {}},
      {"+.h*.lab.test", {"rcode://refused"}},
      {"+.bad domain!", {"rcode://refused"}},
  };
  std::vector<std::string> reports;
  auto policies = StoredPolicies(entries, [&](const Error& err) { reports.push_back(err.Text()); });
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0].domain, "+.one.example");
  ASSERT_EQ(policies[0].name_servers.size(), 2u);
  EXPECT_EQ(policies[0].name_servers[0].addr, "127.0.0.1:5300");
  // A refused rcode server stores the rcode's name as its address.
  EXPECT_EQ(policies[0].name_servers[1].addr, "refused");
  const std::string rcode_err =
      "unsupported RCode type: nxdomain (valid names: success, format_error, server_failure, name_error, "
      "not_implemented, refused)";
  EXPECT_EQ(reports,
            (std::vector<std::string>{
                "invalid nameserver \"ftp://x\" in policy for +.one.example: nameserver[0] unsupported "
                "scheme: ftp",
                "invalid nameserver \"rcode://nxdomain\" in policy for +.one.example: " + rcode_err,
                "invalid nameserver \"rcode://nxdomain\" in policy for +.two.example: " + rcode_err,
                "invalid domain \"+.h*.lab.test\": a \"*\" must be a whole label",
                "invalid domain \"+.bad domain!\": a host name cannot hold \" \"",
            }));
  EXPECT_EQ(StoredPolicies(entries).size(), 1u);  // the rebuild's silent form
}

// An entry is refused when it is added with the very text that a start would warn with.
TEST(CheckPolicyEntry, SameWordsAsAtStart) {
  // Each entry goes both to CheckPolicyEntry and through StoredPolicies, the path a start takes,
  // so their words must agree.
  const struct {
    policy::PolicyEntry entry;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"+.lab.test", {"udp://127.0.0.1:5300", "rcode://refused"}}, ""},
      {{"*.lab.test", {"tls://127.0.0.1#skip-cert-verify=true"}}, ""},
      {{".lab.test", {"https://127.0.0.1/dns-query"}}, ""},
      {{"+._dmarc.lab.test", {"127.0.0.1"}}, ""},
      {{"+.bücher.test", {"127.0.0.1"}}, ""},
      {{"", {"127.0.0.1"}}, "invalid domain \"\": it is empty"},
      {{"+.h*.lab.test", {"127.0.0.1"}}, "invalid domain \"+.h*.lab.test\": a \"*\" must be a whole label"},
      {{"+.a+.test", {"127.0.0.1"}},
       "invalid domain \"+.a+.test\": a \"+\" may only stand as the first label, followed by a dot"},
      {{"+.lab.test.", {"127.0.0.1"}}, "invalid domain \"+.lab.test.\": it ends with a dot"},
      {{"+.a..test", {"127.0.0.1"}}, "invalid domain \"+.a..test\": it has an empty label"},
      {{"+.https://lab.test", {"127.0.0.1"}},
       "invalid domain \"+.https://lab.test\": it is a URL, not a domain"},
      {{"+." + std::string(64, 'a') + ".test", {"127.0.0.1"}},
       "invalid domain \"+." + std::string(64, 'a') + ".test\": the label \"" + std::string(64, 'a') +
           "\" is longer than 63 characters"},
      {{"+.lab.test", {"127.0.0.1", "garbage://x"}},
       "invalid nameserver \"garbage://x\" in policy for +.lab.test: nameserver[0] unsupported scheme: "
       "garbage"},
      {{"+.lab.test", {"not a server"}},
       "invalid nameserver \"not a server\" in policy for +.lab.test: nameserver[0] format error: invalid "
       "host "
       "\"not a server\""},
      {{"+.lab.test", {"udp://127.0.0.1:70000"}},
       "invalid nameserver \"udp://127.0.0.1:70000\" in policy for +.lab.test: nameserver[0] format error: "
       "invalid port \"70000\""},
  };
  for (const auto& c : cases) {
    const Error err = CheckPolicyEntry(c.entry);
    EXPECT_EQ(err.Text(), c.error) << c.entry.domain;
    // What start would report for the same entry.
    std::vector<std::string> reports;
    StoredPolicies({c.entry}, [&](const Error& e) { reports.push_back(e.Text()); });
    if (c.error.empty()) {
      EXPECT_TRUE(reports.empty()) << c.entry.domain;
    } else {
      ASSERT_FALSE(reports.empty()) << c.entry.domain;
      // An entry can give more than one report; only the first has to match the check's error.
      EXPECT_EQ(reports.front(), c.error);
    }
  }
  // The wildcard error also gives a note on what "*" and "+." cover.
  EXPECT_EQ(
      CheckPolicyEntry({"+.h*.lab.test", {"127.0.0.1"}}).Notes(),
      (std::vector<std::string>{"\"*\" stands for exactly one whole label (*.example.com); \"+.example.com\" "
                                "covers example.com and every name under it"}));
}

}  // namespace
}  // namespace ombrix::config
