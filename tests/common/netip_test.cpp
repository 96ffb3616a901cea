/*
 * Tests the IP address and prefix types. Addresses go from text to value and back in the usual
 * text form. Malformed text and zones that were not asked for are refused with set error texts.
 * Arithmetic stops at the end of its family rather than wrapping, and IPv4 sorts before IPv6.
 * Prefixes keep their host bits as written, while First, Last and Masked work from the masked
 * network.
 */
#include "common/netip.h"

#include <gtest/gtest.h>

namespace ombrix::netip {
namespace {

// Output is lower case with leading zeros dropped, and the longest run of zero groups becomes "::"
// (the first run when two are equal). A single zero group is written out. An IPv4-mapped address
// keeps its dotted tail, while IPv4 embedded under 64:ff9b:: is printed as hex groups.
TEST(IpAddr, ParseAndFormatRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
    int bits;
  } cases[] = {
      {"198.18.0.1", "198.18.0.1", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"fd00::", "fd00::", 128},
      {"FD00:0:0:0:0:0:0:1", "fd00::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},  // first of two equal runs
      {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1", 128},
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1", 128},  // a single zero group stays
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 128},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
  };
  for (const auto& c : cases) {
    auto ip = IpAddr::Parse(c.in);
    ASSERT_TRUE(ip) << c.in << ": " << ip.error().Text();
    EXPECT_EQ(ip->String(), c.out);
    EXPECT_EQ(ip->BitLen(), c.bits);
    // Parsing the formatted text must give back an equal address.
    EXPECT_EQ(IpAddr::Parse(ip->String()).value(), *ip);
  }
}

TEST(IpAddr, ParseRejects) {
  // Among the refused forms: an IPv4 part with a leading zero ("01"), trailing space, "::" twice,
  // too few or too many groups, a group of five hex digits, and a zone when no place for it is
  // given.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "a.b.c.d",
                          ":::", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
                          ":1::", "1::2:", "::1.2.3", "1:2:3:4:5:6:7:8::", "fe80::1%eth0", "::1%", "g::"}) {
    EXPECT_FALSE(IpAddr::Parse(bad)) << bad;
  }
  auto err = IpAddr::Parse("x");
  EXPECT_EQ(err.error().Text(), "ParseAddr(\"x\"): unable to parse IP");
}

// With a place for the zone, the text after "%" goes there and the address itself does not carry
// it.
TEST(IpAddr, ZoneOnlyWhenAsked) {
  std::string zone;
  auto ip = IpAddr::Parse("fe80::1%eth0", &zone);
  ASSERT_TRUE(ip);
  EXPECT_EQ(zone, "eth0");
  EXPECT_EQ(ip->String(), "fe80::1");
}

TEST(IpAddr, ArithmeticStaysInFamily) {
  auto v4 = IpAddr::Parse("255.255.255.254").value();
  EXPECT_EQ(v4.Add(1)->String(), "255.255.255.255");
  EXPECT_FALSE(v4.Add(2));
  EXPECT_EQ(IpAddr::Parse("0.0.0.0").value().Sub(1), std::nullopt);
  EXPECT_EQ(IpAddr::Parse("10.0.1.0").value().Sub(1)->String(), "10.0.0.255");

  auto v6 = IpAddr::Parse("::ffff:ffff:ffff:ffff").value();
  // ::ffff:ffff:ffff:ffff has the low 64 bits all set. Adding 1 carries into bit 64, which gives
  // 0:0:0:1::.
  EXPECT_EQ(v6.Add(1)->String(), "0:0:0:1::");  // carries across the 64-bit halves
  auto top = IpAddr::Parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").value();
  EXPECT_FALSE(top.Add(1));
  // Subtracting the all-ones 128-bit value from the all-ones address reaches "::" exactly, without
  // going below zero.
  EXPECT_EQ(top.Sub(~Uint128{0})->String(), "::");
  EXPECT_LT(IpAddr::Parse("10.0.0.1").value(), IpAddr::Parse("10.0.0.2").value());
  // Any IPv4 address orders before any IPv6 one, "::" included.
  EXPECT_LT(IpAddr::Parse("255.0.0.0").value(), IpAddr::Parse("::").value());
  EXPECT_EQ(IpAddr::FromBytes(v4.Bytes()), v4);
  EXPECT_EQ(v4.Bytes().size(), 4u);
  EXPECT_EQ(v6.Bytes().size(), 16u);
}

TEST(IpPrefix, KeepsHostBitsAsConfigured) {
  auto p = IpPrefix::Parse("198.18.0.1/16").value();
  EXPECT_EQ(p.String(), "198.18.0.1/16");
  EXPECT_EQ(p.Masked().String(), "198.18.0.0/16");
  EXPECT_EQ(p.First().String(), "198.18.0.0");
  EXPECT_EQ(p.Last().String(), "198.18.255.255");
  EXPECT_TRUE(p.Contains(IpAddr::Parse("198.18.200.3").value()));
  EXPECT_FALSE(p.Contains(IpAddr::Parse("198.19.0.0").value()));

  auto p6 = IpPrefix::Parse("fd00::5/64").value();
  EXPECT_EQ(p6.String(), "fd00::5/64");
  EXPECT_EQ(p6.First().String(), "fd00::");
  EXPECT_EQ(p6.Last().String(), "fd00::ffff:ffff:ffff:ffff");

  // A zero-length prefix covers the whole family, so Last is the family's highest address.
  auto all = IpPrefix::Parse("::/0").value();
  EXPECT_EQ(all.Last().String(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(IpPrefix::Parse("0.0.0.0/0").value().Last().String(), "255.255.255.255");
  EXPECT_EQ(IpPrefix::Parse("10.1.2.3/32").value().Last().String(), "10.1.2.3");
}

// A prefix error wraps the address error in its own ParsePrefix(…) text. The bits after "/" must
// be plain decimal with no leading zero and no sign, and no larger than the family's width.
TEST(IpPrefix, ParseRejects) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"198.18.0.1", "ParsePrefix(\"198.18.0.1\"): no '/'"},
      {"10.0.0.0/33", "ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"10.0.0.0/", "ParsePrefix(\"10.0.0.0/\"): bad bits after slash: \"\""},
      {"10.0.0.0/016", "ParsePrefix(\"10.0.0.0/016\"): bad bits after slash: \"016\""},
      {"10.0.0.0/-1", "ParsePrefix(\"10.0.0.0/-1\"): bad bits after slash: \"-1\""},
      {"fd00::/129", "ParsePrefix(\"fd00::/129\"): prefix length out of range"},
      {"x/8", "ParsePrefix(\"x/8\"): ParseAddr(\"x\"): unable to parse IP"},
      {"fe80::1%eth0/64",
       "ParsePrefix(\"fe80::1%eth0/64\"): ParseAddr(\"fe80::1%eth0\"): unexpected IPv6 zone"},
  };
  for (const auto& c : cases) {
    auto p = IpPrefix::Parse(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace ombrix::netip
