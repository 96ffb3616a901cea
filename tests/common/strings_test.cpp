/*
 * Tests three text helpers: Quote's escaping of texts for messages, the joining and splitting of
 * host and port, and RuneCount's count of UTF-8 code points.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(Quote, EscapesLikeMessagesShowThem) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"+.example.com", R"("+.example.com")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},                             // invalid and truncated UTF-8
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                           // an encoded surrogate is invalid
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},  // printable Unicode stays
      {"\xc2\xa0\xe2\x80\x8b", R"("\u00a0\u200b")"},                   // no-break and zero-width space
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},                         // private use plane
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(HostPort, JoinAndSplit) {
  EXPECT_EQ(JoinHostPort("1.1.1.1", "53"), "1.1.1.1:53");
  EXPECT_EQ(JoinHostPort("2001:db8::1", "853"), "[2001:db8::1]:853");
  // An empty port still gets its colon.
  EXPECT_EQ(JoinHostPort("dns.example", ""), "dns.example:");

  const struct {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"1.1.1.1:53", true, "1.1.1.1", "53"},
      {"[::1]:53", true, "::1", "53"},
      {"dns.example:", true, "dns.example", ""},
      {":53", true, "", "53"},
      {"1.1.1.1", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:53", false, "", ""},
      {"a:b:c", false, "", ""},
      {"a]:53", false, "", ""},
      {"[a:53", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string h, p;
    // On failure, the host and port outputs are not checked.
    ASSERT_EQ(SplitHostPort(c.in, &h, &p), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.host) << c.in;
      EXPECT_EQ(p, c.port) << c.in;
    }
  }
}

TEST(RuneCount, CountsCodePointsAndInvalidBytes) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("\xc3\xa9\xe4\xb8\x96"), 2u);
  // Each byte that is not valid UTF-8 counts as one: "a", the lone \xff and the cut-off \xc3 make
  // 3.
  EXPECT_EQ(RuneCount("a\xff\xc3"), 3u);
}

}  // namespace
}  // namespace ombrix
