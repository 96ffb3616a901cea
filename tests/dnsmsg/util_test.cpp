/*
 * Tests the helpers that summarise a message for logging: the answer addresses, a bracketed log
 * string, a digest of HTTPS records and the first question's type. Messages come from shared
 * builders plus local helpers that make IPv6 addresses, HTTPS records and ECH configuration lists,
 * so each case varies only the parameter under test. The HTTPS digest joins alpn, the presence of
 * each hint and the ECH public name with semicolons, and it stays empty when nothing usable is
 * found.
 */
#include "dnsmsg/util.h"

#include <gtest/gtest.h>

#include "support/messages.h"

namespace ombrix::dnsmsg {
namespace {

using ombrix::testing::AAAARecord;
using ombrix::testing::ARecord;
using ombrix::testing::Query;

// Right-aligns the tail octets in 16 bytes; with mapped set, octets 10 and 11 become 0xff, so
// V6({5,6,7,8}, true) is ::ffff:5.6.7.8.
std::array<uint8_t, 16> V6(std::initializer_list<uint8_t> tail, bool mapped = false) {
  std::array<uint8_t, 16> a{};
  if (mapped) a[10] = a[11] = 0xff;
  size_t i = 16 - tail.size();
  for (uint8_t b : tail) a[i++] = b;
  return a;
}

// Builds an HTTPS record owned by example.com with priority 1 and a default-constructed target
// name, holding the given parameters.
dnsmsg::RR Https(std::vector<dnsmsg::rdata::SvcParam> params) {
  dnsmsg::RR rr;
  rr.name = *dnsmsg::Name::FromText("example.com.");
  rr.type = dnsmsg::kTypeHTTPS;
  rr.data = dnsmsg::rdata::SVCB{1, dnsmsg::Name(), std::move(params)};
  return rr;
}

std::string U16(uint16_t v) {
  return {char(v >> 8), char(v & 0xff)};
}

// An ECHConfigList holding the given (version, contents) configurations.
std::string EchList(std::vector<std::pair<uint16_t, std::string>> configs) {
  std::string body;
  for (auto& [version, contents] : configs) body += U16(version) + U16(contents.size()) + contents;
  return U16(body.size()) + body;
}

// Produces minimal contents with one cipher suite and no extensions, where only the public name
// varies.
std::string EchContents(const std::string& public_name) {
  std::string c;
  c += char(1);                                 // config_id
  c += U16(0x0020);                             // kem
  c += U16(4) + "KEYS";                         // public key
  c += U16(4) + U16(1) + U16(1);                // one cipher suite
  c += char(0);                                 // maximum_name_length
  c += char(public_name.size()) + public_name;  // public_name
  c += U16(0);                                  // extensions
  return c;
}

// The CNAME contributes nothing and the addresses keep their answer order. A mapped IPv6 address
// is reported as IPv4 (Is4). The other one has 2001:0db8 in its last four octets, so it prints as
// "::2001:db8".
TEST(MsgToIp, AddressesInOrderWithMappedIPv4Unwrapped) {
  auto m = Query("example.com.", dnsmsg::kTypeA);
  dnsmsg::RR cname;
  cname.name = *dnsmsg::Name::FromText("example.com.");
  cname.type = dnsmsg::kTypeCNAME;
  cname.data = dnsmsg::rdata::NameRD{*dnsmsg::Name::FromText("other.example.")};
  m.answer = {cname, ARecord("other.example.", {1, 2, 3, 4}),
              AAAARecord("other.example.", V6({5, 6, 7, 8}, true)),
              AAAARecord("other.example.", V6({0x20, 0x01, 0x0d, 0xb8}))};
  auto ips = MsgToIp(m);
  ASSERT_EQ(ips.size(), 3u);
  EXPECT_EQ(ips[0].String(), "1.2.3.4");
  EXPECT_EQ(ips[1].String(), "5.6.7.8");
  EXPECT_TRUE(ips[1].Is4());
  EXPECT_EQ(ips[2].String(), "::2001:db8");
  // Additional-section addresses are not answers.
  m.answer.clear();
  m.extra = {ARecord("x.", {9, 9, 9, 9})};
  EXPECT_TRUE(MsgToIp(m).empty());
}

// The log string is the answer addresses, space-separated inside brackets, followed by the
// question type's mnemonic. For HTTPS the brackets hold the HTTPS digest instead. With no
// question, nothing follows the space.
TEST(MsgToLogString, AddressListThenMnemonic) {
  auto m = Query("example.com.", dnsmsg::kTypeA);
  m.answer = {ARecord("example.com.", {1, 2, 3, 4}), ARecord("example.com.", {5, 6, 7, 8})};
  EXPECT_EQ(MsgToLogString(m), "[1.2.3.4 5.6.7.8] A");
  m.answer.clear();
  EXPECT_EQ(MsgToLogString(m), "[] A");
  auto https = Query("example.com.", dnsmsg::kTypeHTTPS);
  EXPECT_EQ(MsgToLogString(https), "[] HTTPS");
  https.answer = {Https({{1, "\x02h2"}})};
  EXPECT_EQ(MsgToLogString(https), "[alpn:h2] HTTPS");
  dnsmsg::Message none;
  EXPECT_EQ(MsgToLogString(none), "[] ");
}

TEST(MsgToHttpsRrInfo, Cases) {
  const std::string good_ech = EchList({{0xfe0d, EchContents("public.example")}});
  // Only keys 1, 4, 5 and 6 contribute. The first non-empty alpn across all records wins, and
  // hints are reported by presence only, with empty values not counting. Any ECH length or version
  // problem drops the public name without an error.
  struct Case {
    const char* name;
    std::vector<dnsmsg::RR> answer;
    std::string want;
  } cases[] = {
      {"no records", {}, ""},
      {"alpn and both hints",
       {Https({{1, "\x02h2\x02h3"}, {4, std::string("\x01\x02\x03\x04", 4)}, {6, std::string(16, '\x01')}})},
       "alpn:h2,h3;ipv4hint;ipv6hint"},
      {"first non-empty alpn wins across records",
       {Https({{1, ""}}), Https({{1, "\x02h3"}}), Https({{1, "\x08http/1.1"}})},
       "alpn:h3"},
      {"ech public name", {Https({{1, "\x02h2"}, {5, good_ech}})}, "alpn:h2;pn:public.example"},
      {"ech skips other versions",
       {Https({{5, EchList({{0xfe0a, "whatever"}, {0xfe0d, EchContents("second.example")}})}})},
       "pn:second.example"},
      {"ech without a usable version", {Https({{5, EchList({{0xfe0a, "x"}})}})}, ""},
      {"ech length mismatch", {Https({{5, good_ech + "x"}})}, ""},
      {"ech truncated contents", {Https({{5, EchList({{0xfe0d, EchContents("p").substr(0, 6)}})}})}, ""},
      {"ech config length past end", {Https({{5, U16(4) + U16(0xfe0d) + U16(200)}})}, ""},
      {"empty hints are not hints", {Https({{4, ""}, {6, ""}})}, ""},
      {"other keys ignored", {Https({{3, U16(443)}, {2, ""}})}, ""},
  };
  // Each case starts from a fresh HTTPS query, so answers never carry over between cases.
  for (const auto& c : cases) {
    auto m = Query("example.com.", dnsmsg::kTypeHTTPS);
    m.answer = c.answer;
    EXPECT_EQ(MsgToHttpsRrInfo(m), c.want) << c.name;
  }
}

TEST(MsgToQtype, FirstQuestionOrNothing) {
  // The result is the first question's type number with its mnemonic; with no question it is {0,
  // ""}.
  EXPECT_EQ(MsgToQtype(Query("a.", dnsmsg::kTypeAAAA)), std::make_pair(uint16_t{28}, std::string("AAAA")));
  EXPECT_EQ(MsgToQtype(Query("a.", 65280)), std::make_pair(uint16_t{65280}, std::string("TYPE65280")));
  EXPECT_EQ(MsgToQtype(dnsmsg::Message{}), std::make_pair(uint16_t{0}, std::string()));
}

}  // namespace
}  // namespace ombrix::dnsmsg
