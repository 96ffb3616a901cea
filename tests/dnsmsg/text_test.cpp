#include <gtest/gtest.h>

#include "dnsmsg/message.h"

namespace ombrix::dnsmsg {
namespace {

TEST(TextTest, QuestionText) {
  struct Case {
    const char* name;
    uint16_t qtype, qclass;
    const char* text;
  };
  // Case is kept as given and a trailing dot is added. Unknown numbers print as TYPE65280 and
  // CLASS1234.
  const Case cases[] = {
      {"example.com", kTypeA, kClassINET, ";example.com.\tIN\t A"},
      {"Example.COM.", kTypeAAAA, kClassINET, ";Example.COM.\tIN\t AAAA"},
      {".", kTypeNS, kClassINET, ";.\tIN\t NS"},
      {"a\\.b.example.", kTypeHTTPS, kClassCHAOS, ";a\\.b.example.\tCH\t HTTPS"},
      {"x\\000y.example.", 65280, 1234, ";x\\000y.example.\tCLASS1234\t TYPE65280"},
  };
  for (const auto& c : cases) {
    auto name = Name::FromText(c.name);
    ASSERT_TRUE(name.ok()) << c.name;
    EXPECT_EQ((Question{*name, c.qtype, c.qclass}.ToText()), c.text);
  }
}

TEST(TextTest, NamesFromAndToText) {
  struct Case {
    const char* in;
    std::string wire;
    const char* text;
    const char* domain;
  };
  // An escaped dot stays inside its label, giving "a.b" with length 3, and "\\\\" gives one
  // backslash. \DDD gives any octet: \065 is printed back as a plain 'A', while \000 and \255 stay
  // escaped. Space and semicolon are escaped on output even when the semicolon was not escaped on
  // input. Both "" and "." give the root, a single zero octet.
  const Case cases[] = {
      {"example.com",
       std::string("\x07"
                   "example\x03"
                   "com\x00",
                   13),
       "example.com.", "example.com"},
      {"example.com.",
       std::string("\x07"
                   "example\x03"
                   "com\x00",
                   13),
       "example.com.", "example.com"},
      {"", std::string(1, '\0'), ".", ""},
      {".", std::string(1, '\0'), ".", ""},
      {"a\\.b.c",
       std::string("\x03"
                   "a.b\x01"
                   "c\x00",
                   7),
       "a\\.b.c.", "a\\.b.c"},
      {"a\\\\b.",
       std::string("\x03"
                   "a\\b\x00",
                   5),
       "a\\\\b.", "a\\\\b"},
      {"\\065\\000\\255.",
       std::string("\x03"
                   "A\x00\xff\x00",
                   5),
       "A\\000\\255.", "A\\000\\255"},
      {"sp\\ ace;x.",
       std::string("\x08"
                   "sp ace;x\x00",
                   10),
       "sp\\ ace\\;x.", "sp\\ ace\\;x"},
  };
  for (const auto& c : cases) {
    auto n = Name::FromText(c.in);
    ASSERT_TRUE(n.ok()) << c.in << ": " << n.error().Text();
    EXPECT_EQ(n->Wire(), c.wire) << c.in;
    EXPECT_EQ(n->ToText(), c.text) << c.in;
    EXPECT_EQ(n->ToDomain(), c.domain) << c.in;
    // Re-parsing the printed text must yield an equal name, so ToText has to escape everything
    // FromText would otherwise read differently.
    auto again = Name::FromText(n->ToText());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *n) << c.in;
  }
}

TEST(TextTest, BadNamesAreRejected) {
  const std::string label63(63, 'a');
  // 3 × (1+63) + (1+61) + 1 root octet = 255, the longest wire length that is accepted.
  const std::string long_name =
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');  // 255 octets
  EXPECT_TRUE(Name::FromText(long_name).ok());
  EXPECT_EQ(Name::FromText(long_name).value().Wire().size(), 255u);
  // An escape is a backslash followed by either one character or exactly three decimal digits no
  // greater than 255, so a trailing backslash, "\\25" and "\\256" all fail. A label of 64 octets
  // fails too.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"a..b", "dns: empty label in domain name"},    {".a", "dns: empty label in domain name"},
      {"a.b..", "dns: empty label in domain name"},   {label63 + "a.com", "dns: label too long"},
      {long_name + "a", "dns: domain name too long"}, {"a\\", "dns: bad escape in domain name"},
      {"a\\25", "dns: bad escape in domain name"},    {"a\\256", "dns: bad escape in domain name"},
  };
  for (const auto& c : cases) {
    auto n = Name::FromText(c.text);
    ASSERT_FALSE(n.ok()) << c.text;
    EXPECT_EQ(n.error().Text(), c.error) << c.text;
  }
}

// EqualFold ignores ASCII case and the trailing dot, while == is case-sensitive. Octets 193 and
// 225 differ by 0x20 just as upper and lower case do, but they are not letters, so they stay
// distinct.
TEST(TextTest, EqualFoldIgnoresAsciiCaseOnly) {
  auto a = *Name::FromText("WWW.Example.com");
  EXPECT_TRUE(a.EqualFold(*Name::FromText("www.example.COM.")));
  EXPECT_FALSE(a == *Name::FromText("www.example.com"));
  EXPECT_FALSE(a.EqualFold(*Name::FromText("www.example.co")));
  EXPECT_FALSE((*Name::FromText("\\193")).EqualFold(*Name::FromText("\\225")));  // not ASCII letters
}

TEST(TextTest, Mnemonics) {
  const std::pair<uint16_t, const char*> types[] = {
      {kTypeA, "A"},       {kTypeNS, "NS"},       {kTypeCNAME, "CNAME"}, {kTypeSOA, "SOA"},
      {kTypePTR, "PTR"},   {kTypeMX, "MX"},       {kTypeTXT, "TXT"},     {kTypeAAAA, "AAAA"},
      {kTypeSRV, "SRV"},   {kTypeDS, "DS"},       {kTypeRRSIG, "RRSIG"}, {kTypeDNSKEY, "DNSKEY"},
      {kTypeSVCB, "SVCB"}, {kTypeHTTPS, "HTTPS"}, {kTypeOPT, "OPT"},     {kTypeCAA, "CAA"},
      {kTypeANY, "ANY"},   {kTypeNSEC3, "NSEC3"}, {kTypeNAPTR, "NAPTR"}, {kTypeTLSA, "TLSA"},
  };
  for (auto [t, name] : types) {
    EXPECT_EQ(TypeToString(t), name);
    EXPECT_TRUE(IsKnownType(t)) << name;
  }
  // An unknown type prints as TYPE followed by its number and is not reported as known; type 0 is
  // not known either.
  EXPECT_EQ(TypeToString(65280), "TYPE65280");
  EXPECT_FALSE(IsKnownType(65280));
  EXPECT_FALSE(IsKnownType(0));
  EXPECT_EQ(ClassToString(kClassINET), "IN");
  EXPECT_EQ(ClassToString(kClassCHAOS), "CH");
  EXPECT_EQ(ClassToString(7), "CLASS7");
  const char* rcodes[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
  // Rcodes 0 through 5 map to these names in order, and rcode 15 prints as a bare number with no
  // prefix.
  for (uint16_t i = 0; i < 6; ++i) EXPECT_EQ(RcodeToString(i), rcodes[i]);
  EXPECT_EQ(RcodeToString(15), "15");
}

}  // namespace
}  // namespace ombrix::dnsmsg
