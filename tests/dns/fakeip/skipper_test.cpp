/*
 * Tests BuildSkipper, which turns domain patterns and a mode text into a Skipper that decides
 * which names bypass the fake-address pool. In blacklist mode, matching names are skipped; in
 * whitelist mode, all other names are. The tests also check how the mode text is parsed, what an
 * empty list does, how a bad pattern is reported, and the behaviour of the default filter.
 */
#include "dns/fakeip/skipper.h"

#include <gtest/gtest.h>

#include "domain/domain_trie.h"

namespace ombrix::dns::fakeip {
namespace {

TEST(Skipper, BlacklistAndWhitelist) {
  const std::vector<std::string> patterns = {"*.lan", "time.*.com"};
  auto black = BuildSkipper(patterns, "blacklist");
  auto white = BuildSkipper(patterns, "whitelist");
  ASSERT_TRUE(black && white);
  EXPECT_EQ(black.value()->mode, FilterMode::kBlacklist);
  EXPECT_EQ(white.value()->mode, FilterMode::kWhitelist);
  for (const char* name : {"printer.lan", "time.apple.com", "Printer.LAN"}) {
    EXPECT_TRUE(black.value()->ShouldSkipped(name)) << name;
    EXPECT_FALSE(white.value()->ShouldSkipped(name)) << name;
  }
  // A "*" matches exactly one label: a.printer.lan, bare lan and time.a.b.com all fall outside the
  // patterns.
  for (const char* name : {"example.com", "lan", "a.printer.lan", "time.a.b.com"}) {
    EXPECT_FALSE(black.value()->ShouldSkipped(name)) << name;
    EXPECT_TRUE(white.value()->ShouldSkipped(name)) << name;
  }
}

TEST(Skipper, ModeTextsOtherThanWhitelistMeanBlacklist) {
  const std::vector<std::string> patterns = {"*.lan"};
  // Only the exact lower-case text "whitelist" selects whitelist. Capitals, a trailing space,
  // "rule" and the empty text all give blacklist.
  for (const char* mode : {"", "blacklist", "Whitelist", "WHITELIST", "rule", "whitelist "}) {
    auto s = BuildSkipper(patterns, mode);
    ASSERT_TRUE(s);
    EXPECT_EQ(s.value()->mode, FilterMode::kBlacklist) << mode;
  }
}

TEST(Skipper, EmptyListSkipsNothingEvenAsWhitelist) {
  auto s = BuildSkipper(std::vector<std::string>{}, "whitelist");
  ASSERT_TRUE(s);
  // With no patterns, a requested whitelist is turned into a blacklist, so nothing is skipped.
  EXPECT_EQ(s.value()->mode, FilterMode::kBlacklist);
  EXPECT_TRUE(s.value()->host.empty());
  EXPECT_FALSE(s.value()->ShouldSkipped("printer.lan"));
  // A whitelist without matchers lets no name through to the pool.
  Skipper bare{{}, FilterMode::kWhitelist};
  EXPECT_TRUE(bare.ShouldSkipped("example.com"));
}

TEST(Skipper, RejectedPatternIsNamed) {
  const std::vector<std::string> patterns = {"*.lan", "a..com", "*.local"};
  auto s = BuildSkipper(patterns, "blacklist");
  ASSERT_FALSE(s);
  // The error names the rejected pattern and still matches domain::err_invalid_domain.
  EXPECT_EQ(s.error().Text(), "insert fakeip filter domain \"a..com\": invalid domain");
  EXPECT_TRUE(s.error().Is(domain::err_invalid_domain));
  auto quoted = BuildSkipper(std::vector<std::string>{"\tx\"y.com"}, "blacklist");
  ASSERT_FALSE(quoted);
  // A tab and a quote in the pattern appear escaped inside the quoted name.
  EXPECT_EQ(quoted.error().Text(), "insert fakeip filter domain \"\\tx\\\"y.com\": invalid domain");
}

TEST(Skipper, DefaultFilter) {
  auto s = BuildSkipper(kDefaultFakeIpFilter, "blacklist");
  ASSERT_TRUE(s);
  // All default patterns go into a single host matcher.
  ASSERT_EQ(s.value()->host.size(), 1u);
  for (const char* name : {"nas.local", "time.windows.com", "NAS.Local", "ntp.aliyun.com", "router.lan"}) {
    EXPECT_TRUE(s.value()->ShouldSkipped(name)) << name;
  }
  for (const char* name : {"local", "a.b.local", "ntp.org", "time.a.b.com", "example.com"}) {
    EXPECT_FALSE(s.value()->ShouldSkipped(name)) << name;
  }
}

TEST(Skipper, ModeTexts) {
  EXPECT_EQ(FilterModeString(FilterMode::kBlacklist), "blacklist");
  EXPECT_EQ(FilterModeString(FilterMode::kWhitelist), "whitelist");
  // kRule has its own text, although no mode text given to BuildSkipper above produces it.
  EXPECT_EQ(FilterModeString(FilterMode::kRule), "rule");
}

}  // namespace
}  // namespace ombrix::dns::fakeip
