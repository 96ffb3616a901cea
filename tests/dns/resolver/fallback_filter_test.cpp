// The fallback filter over real upstreams: two knotd servers that answer the same names with
// different addresses, so that each answer shows which group it came from, and a GeoIP database
// written for the test.
#include "dns/resolver/fallback_filter.h"

#include <gtest/gtest.h>

#include "dns/resolver/builder.h"
#include "dns/resolver_fakes.h"
#include "dnsmsg/util.h"
#include "support/country_db.h"
#include "support/daemon.h"
#include "support/knotd.h"
#include "support/temp_dir.h"

namespace ombrix::dns {
namespace {

using namespace std::chrono_literals;
using dns::testing::Query;
using dns::testing::RunOn;

NameServer Plain(std::string addr) {
  return NameServer{"", std::move(addr), {}, false};
}

// 203.0.113.0/25 is in NL, 203.0.113.128/25 in US; the main group answers .10 .. .12 and .200,
// the fallback group one more.
constexpr const char* kMainRecords =
    "bogus A 0.0.0.0\nhome A 203.0.113.10\nabroad A 203.0.113.200\nforced A 203.0.113.12\n"
    "lan A 192.168.7.7\nhome AAAA 2001:db8:1::10\n";
constexpr const char* kFallbackRecords =
    "bogus A 192.0.2.99\nhome A 203.0.113.11\nabroad A 203.0.113.201\nforced A 203.0.113.13\n"
    "lan A 192.168.7.8\nhome AAAA 2001:db8:1::11\n";

class FallbackFilterKnotd : public ombrix::testing::TempDirTest {
 protected:
  static void SetUpTestSuite() {
    main_knot = new ombrix::testing::Knotd(kMainRecords);
    fallback_knot = new ombrix::testing::Knotd(kFallbackRecords);
  }
  static void TearDownTestSuite() {
    delete main_knot;
    delete fallback_knot;
  }

  std::shared_ptr<const geoip::CountryDb> Db() {
    const std::string path = Path("Country.mmdb");
    ombrix::testing::WriteCountryDb(
        path, {{"203.0.113.0/25", "NL"}, {"203.0.113.128/25", "US"}, {"2001:db8:1::/48", "NL"}});
    auto db = geoip::CountryDb::Open(path);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *db : nullptr;
  }

  std::string Ask(const FallbackFilter& filter, std::string_view name, uint16_t type = dnsmsg::kTypeA,
                  std::string fallback = {}) {
    Config c;
    c.main = {Plain(main_knot->Addr())};
    c.fallback = {Plain(fallback.empty() ? fallback_knot->Addr() : fallback)};
    c.fallback_filter = std::make_shared<FallbackFilter>(filter);
    auto r = NewResolver(c);
    if (!r) return "build: " + r.error().Text();
    auto res = RunOn(rt_.Next(), (*r)->ExchangeContext({}, Query(name, type)));
    if (res.err) return "error: " + res.err.Text();
    std::string out;
    for (const auto& ip : dnsmsg::MsgToIp(*res.msg)) out += (out.empty() ? "" : " ") + ip.String();
    return out;
  }

  static ombrix::testing::Knotd* main_knot;
  static ombrix::testing::Knotd* fallback_knot;
  async::Runtime rt_{2};
};
ombrix::testing::Knotd* FallbackFilterKnotd::main_knot = nullptr;
ombrix::testing::Knotd* FallbackFilterKnotd::fallback_knot = nullptr;

TEST_F(FallbackFilterKnotd, EachRuleSendsTheAnswerToTheFallbackGroup) {
  FallbackFilter ipcidr;
  ipcidr.ipcidr = {*netip::IpPrefix::Parse("0.0.0.0/32"), *netip::IpPrefix::Parse("127.0.0.0/8")};
  FallbackFilter geo;
  geo.geoip = Db();
  ASSERT_TRUE(geo.geoip);
  geo.geoip_code = "NL";
  FallbackFilter domain;
  auto trie = std::make_shared<domain::DomainTrie<bool>>();
  ASSERT_FALSE(trie->Insert("+.forced.test", true));
  domain.domain = trie;

  const struct {
    const FallbackFilter* filter;
    const char* name;
    uint16_t type;
    const char* want;
  } cases[] = {
      {&ipcidr, "bogus.test.", dnsmsg::kTypeA, "192.0.2.99"},
      {&ipcidr, "home.test.", dnsmsg::kTypeA, "203.0.113.10"},
      {&geo, "home.test.", dnsmsg::kTypeA, "203.0.113.10"},
      {&geo, "home.test.", dnsmsg::kTypeAAAA, "2001:db8:1::10"},
      {&geo, "abroad.test.", dnsmsg::kTypeA, "203.0.113.201"},
      {&geo, "bogus.test.", dnsmsg::kTypeA, "0.0.0.0"},    // local addresses are in no country
      {&geo, "lan.test.", dnsmsg::kTypeA, "192.168.7.7"},  // and left alone
      {&domain, "forced.test.", dnsmsg::kTypeA, "203.0.113.13"},
      {&domain, "home.test.", dnsmsg::kTypeA, "203.0.113.10"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(*c.filter, c.name, c.type), c.want) << c.name;
}

// A fallback group that fails gives the failure, not the distrusted answer; trusted answers from
// the main group are not held up by it.
TEST_F(FallbackFilterKnotd, FailingFallbackGroup) {
  FallbackFilter ipcidr;
  ipcidr.ipcidr = {*netip::IpPrefix::Parse("0.0.0.0/32")};
  const std::string dead = "127.0.0.1:" + std::to_string(ombrix::testing::FreeLoopbackPort());
  EXPECT_TRUE(Ask(ipcidr, "bogus.test.", dnsmsg::kTypeA, dead).starts_with("error: ")) << "bogus";
  EXPECT_EQ(Ask(ipcidr, "home.test.", dnsmsg::kTypeA, dead), "203.0.113.10");
}

}  // namespace
}  // namespace ombrix::dns
