// The built server with a configuration file that uses hosts, the fallback filter (with a GeoIP
// database written for the test) and fake addresses that survive a restart, queried with dig.
// Two knotd servers answer the same names with different addresses, so that each answer shows
// which upstream group it came from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/server_fixture.h"
#include "support/country_db.h"

namespace ombrix::e2e {
namespace {

constexpr const char* kMainRecords =
    "bogus A 0.0.0.0\nhome A 203.0.113.10\nabroad A 203.0.113.200\nforced A 203.0.113.12\n";
constexpr const char* kFallbackRecords =
    "bogus A 192.0.2.99\nhome A 203.0.113.11\nabroad A 203.0.113.201\nforced A 203.0.113.13\n";

class LocalRulesE2E : public ServerE2E {
 protected:
  static void SetUpTestSuite() {
    ServerE2E::SetUpTestSuite();
    main_knot = new testing::Knotd(kMainRecords);
    fallback_knot = new testing::Knotd(kFallbackRecords);
  }
  static void TearDownTestSuite() {
    delete main_knot;
    delete fallback_knot;
    ServerE2E::TearDownTestSuite();
  }

  // Starts the server with this configuration file (listen is added).
  testing::ServerProcess& StartConfig(const std::string& yaml, const std::vector<std::string>& env = {}) {
    return StartWith(
        [&](uint16_t port) {
          const std::string file = dir_ + "/config.yaml";
          std::ofstream(file) << "listen: 127.0.0.1:" << port << "\n" << yaml;
          return std::vector<std::string>{"-c", file};
        },
        env);
  }

  std::string Short(std::vector<std::string> args) {
    args.push_back("+short");
    std::string out = Dig(std::move(args));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  static inline testing::Knotd* main_knot = nullptr;
  static inline testing::Knotd* fallback_knot = nullptr;
};

TEST_F(LocalRulesE2E, HostsAndFallbackFilterInFakeIPMode) {
  testing::WriteCountryDb(dir_ + "/Country.mmdb", {{"203.0.113.0/25", "NL"}, {"203.0.113.128/25", "US"}});
  ASSERT_FALSE(HasFatalFailure());
  auto& srv = StartConfig(
      "ipv6: true\n"
      "enhanced-mode: fake-ip\n"
      "fake-ip-filter: ['+.test']\n"
      "nameserver: [udp://" +
          main_knot->Addr() +
          "]\n"
          "fallback: [udp://" +
          fallback_knot->Addr() +
          "]\n"
          "fallback-filter:\n"
          "  ipcidr: [0.0.0.0/32]\n"
          "  geoip: true\n"
          "  geoip-code: NL\n"
          "  geoip-database: Country.mmdb\n"
          "  domain: ['+.forced.test']\n"
          "hosts:\n"
          "  nas.lan: [192.168.1.2, 'fd00::2']\n"
          "  '+.media.lan': 192.168.1.3\n"
          "hosts-ttl: 60\n",
      {"OMBRIX_LOG_LEVEL=debug"});

  // hosts: authoritative, never authenticated, the TTL of hosts-ttl.
  auto a = Dig({"nas.lan", "A", "+adflag"});
  EXPECT_NE(a.find("\t60\tIN\tA\t192.168.1.2"), std::string::npos) << a;
  EXPECT_NE(a.find("flags: qr aa rd ra;"), std::string::npos) << a;
  EXPECT_EQ(Short({"nas.lan", "AAAA"}), "fd00::2");
  EXPECT_EQ(Short({"-x", "192.168.1.2"}), "nas.lan.");
  EXPECT_EQ(Short({"-x", "fd00::2"}), "nas.lan.");
  // A hosts name comes before the fake-IP stage; the other family is NODATA with a SOA.
  EXPECT_EQ(Short({"tv.media.lan", "A"}), "192.168.1.3");
  auto nodata = Dig({"tv.media.lan", "AAAA"});
  EXPECT_NE(nodata.find("status: NOERROR"), std::string::npos) << nodata;
  EXPECT_NE(nodata.find("ANSWER: 0, AUTHORITY: 1"), std::string::npos) << nodata;
  EXPECT_NE(nodata.find("\t60\tIN\tSOA\tombrix-dns.invalid. hostmaster.ombrix-dns.invalid."),
            std::string::npos)
      << nodata;
  EXPECT_EQ(Short({"other.example", "A"}).rfind("198.18.", 0), 0u);

  // fallback-filter: each rule, main group trusted otherwise.
  EXPECT_EQ(Short({"home.test", "A"}), "203.0.113.10");
  EXPECT_EQ(Short({"bogus.test", "A"}), "192.0.2.99");
  EXPECT_EQ(Short({"abroad.test", "A"}), "203.0.113.201");
  EXPECT_EQ(Short({"forced.test", "A"}), "203.0.113.13");
  EXPECT_TRUE(
      srv.WaitForLine("bogus.test --> fallback group: main group's answer not taken (ipcidr 0.0.0.0/32"));
  EXPECT_TRUE(
      srv.WaitForLine("abroad.test --> fallback group: main group's answer not taken (geoip places "
                      "203.0.113.200 in US, not NL)"));
  EXPECT_TRUE(srv.WaitForLine("forced.test --> fallback group alone (fallback-filter domain)"));

  // A policy change rebuilds the chain: hosts and the filter stay as configured.
  Curl("/api/policy/add", {"-X", "POST", "-H", "Content-Type: application/json", "-d",
                           R"({"domain":"mx.test","nameservers":["rcode://refused"]})"});
  EXPECT_TRUE(srv.WaitForLine("DNS chain rebuilt: 1 policies loaded"));
  EXPECT_EQ(Short({"nas.lan", "A"}), "192.168.1.2");
  EXPECT_EQ(Short({"bogus.test", "A"}), "192.0.2.99");
  EXPECT_EQ(StopWithSignal(), 0);
}

TEST_F(LocalRulesE2E, StartErrorsNameTheKey) {
  std::ofstream(dir_ + "/bad.yaml") << "nameserver: [1.1.1.1]\nhosts:\n  nas.lan: [192.168.1.2, nas]\n";
  int status = 0;
  auto out = Run({"start", "-c", dir_ + "/bad.yaml", "--policy-file", dir_ + "/p.json"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("hosts[nas.lan]: expected an IP address, found \"nas\""), std::string::npos) << out;
  EXPECT_NE(out.find("bad.yaml, line 3, column 26"), std::string::npos) << out;

  std::ofstream(dir_ + "/geo.yaml")
      << "nameserver: [1.1.1.1]\nfallback-filter: {geoip: true, geoip-code: NL}\n";
  out = Run({"start", "-c", dir_ + "/geo.yaml", "--policy-file", dir_ + "/p.json"}, &status);
  EXPECT_EQ(status, 1);
  // Where it looked: the default place in the user's configuration folder.
  EXPECT_NE(out.find("open GeoIP database " + dir_ + "/ombrix-dns/Country.mmdb"), std::string::npos) << out;
}

TEST_F(LocalRulesE2E, FakeAddressesSurviveARestart) {
  Start({"--ipv6", "--fakeip-range6", "fd00:1::/120"});
  const std::string a = Short({"a.example", "A"});
  const std::string b = Short({"b.example", "A"});
  const std::string a6 = Short({"a.example", "AAAA"});
  EXPECT_EQ(a6, "fd00:1::4");
  ASSERT_NE(a, b);
  EXPECT_EQ(StopWithSignal(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/fakeip-pools.json"));

  Start({"--ipv6", "--fakeip-range6", "fd00:1::/120"});
  EXPECT_EQ(Short({"b.example", "A"}), b);  // asked first this time, still its own address
  EXPECT_EQ(Short({"a.example", "A"}), a);
  EXPECT_EQ(Short({"a.example", "AAAA"}), a6);
  const std::string c = Short({"c.example", "A"});
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(StopWithSignal(), 0);

  // Another range: fresh addresses, one warning.
  auto& srv = Start({"--fakeip-range", "10.99.0.1/16"});
  EXPECT_EQ(Short({"b.example", "A"}), "10.99.0.4");
  EXPECT_EQ(StopWithSignal(), 0);
  size_t warnings = 0;
  for (const auto& l : srv.Lines()) warnings += l.find("start afresh") != std::string::npos;
  EXPECT_EQ(warnings, 1u);

  // Turned off: nothing read, nothing written.
  std::filesystem::remove(dir_ + "/fakeip-pools.json");
  Start({"--fakeip-persist=false"});
  EXPECT_EQ(Short({"z.example", "A"}), "198.18.0.4");
  EXPECT_EQ(StopWithSignal(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/fakeip-pools.json"));
}

}  // namespace
}  // namespace ombrix::e2e
