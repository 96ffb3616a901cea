/*
 * Exercises the SVCB parameter parsers, the ECH public-name lookup and the EDNS0 client-subnet
 * option against hand-built wire bytes. Small helpers write big-endian lengths, single ECH
 * configurations and length-prefixed configuration lists, so each case states only what it varies.
 * The client-subnet tests require pack, unpack and re-pack to agree. They also require
 * SetEdns0Subnet to create an OPT record when there is none, append to one that exists, and leave
 * an existing subnet option alone unless told to override it.
 */
#include <gtest/gtest.h>

#include "dnsmsg/edns0_subnet.h"
#include "dnsmsg/svcb.h"

namespace ombrix::dnsmsg {
namespace {

// Writes the low 16 bits big-endian and drops any higher bits; for example, 0x0020 gives the
// octets 0x00 and 0x20.
std::string U16(size_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One EchConfig: version, length, and for 0xfe0d the contents with the given public name.
std::string EchConfig(uint16_t version, std::string_view public_name, std::string_view extensions = "") {
  // For "cover.example" the contents come to 1+2+34+6+1+1+13+2 = 60 octets, so the whole
  // configuration is 64 octets including its version and length.
  std::string c;
  c += '\x07';                                       // config_id
  c += U16(0x0020);                                  // kem_id
  c += U16(32) + std::string(32, 'k');               // public_key
  c += U16(4) + std::string("\x00\x01\x00\x01", 4);  // one cipher suite
  c += '\x00';                                       // maximum_name_length
  // The public name's length is a single octet ahead of the name itself.
  c += static_cast<char>(public_name.size());
  c += public_name;
  c += U16(extensions.size());
  c += extensions;
  return U16(version) + U16(c.size()) + c;
}

// EchPublicName checks this outer two-octet length against the octets that actually follow it.
std::string List(std::string_view configs) {
  return U16(configs.size()) + std::string(configs);
}

TEST(SvcbTest, EchPublicName) {
  struct Case {
    const char* what;
    std::string list;
    std::optional<std::string> name;
  };
  const std::string good = EchConfig(0xfe0d, "cover.example");
  // Keeps the 4-octet version and length header plus 10 content octets, which end partway through
  // the public key. The "malformed contents" case therefore declares 10 octets that are all
  // present but can't be parsed as a configuration.
  const std::string truncated_contents = good.substr(0, 4 + 10);
  // Only version 0xfe0d is read, other versions are skipped by their length, and the first usable
  // configuration wins. Any length disagreement, at either the list or the configuration level,
  // gives nullopt rather than a partial result, and so does empty input.
  const Case cases[] = {
      {"one configuration", List(good), "cover.example"},
      {"older versions skipped", List(EchConfig(0xfe0a, "old.example") + good), "cover.example"},
      {"first usable wins", List(good + EchConfig(0xfe0d, "second.example")), "cover.example"},
      {"with extensions", List(EchConfig(0xfe0d, "ext.example", U16(0xfe00) + U16(0))), "ext.example"},
      {"no usable configuration", List(EchConfig(0xfe0a, "old.example")), std::nullopt},
      {"list length differs", List(good) + "x", std::nullopt},
      {"configuration past the end", List(U16(0xfe0d) + U16(200) + "abc"), std::nullopt},
      {"malformed contents", List(U16(0xfe0d) + U16(10) + truncated_contents.substr(4)), std::nullopt},
      {"empty", "", std::nullopt},
      {"empty list", U16(0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EchPublicName(c.list), c.name) << c.what;
}

TEST(SvcbTest, ParamValues) {
  // Each ALPN entry is a length octet followed by that many bytes: 3 + 3 + 9 = 15.
  auto alpn = ParseAlpn(std::string("\x02h2\x02h3\x08http/1.1", 15));
  ASSERT_TRUE(alpn.ok());
  EXPECT_EQ(*alpn, (std::vector<std::string>{"h2", "h3", "http/1.1"}));
  // A length that claims more octets than remain fails, and so does a zero-length entry.
  EXPECT_FALSE(ParseAlpn(std::string("\x03h2", 3)).ok());
  EXPECT_FALSE(ParseAlpn(std::string("\x00", 1)).ok());

  // The port is a big-endian 16-bit value, 0x01bb = 443; a single octet is too short.
  EXPECT_EQ(*ParsePort(std::string("\x01\xbb", 2)), 443);
  EXPECT_FALSE(ParsePort(std::string("\x01", 1)).ok());

  auto v4 = ParseIPv4Hint(std::string("\xc0\x00\x02\x01\xc0\x00\x02\x02", 8));
  ASSERT_TRUE(v4.ok());
  ASSERT_EQ(v4->size(), 2u);
  EXPECT_EQ((*v4)[1], (std::array<uint8_t, 4>{192, 0, 2, 2}));
  // IPv4 hints must be a non-empty multiple of 4 octets and IPv6 hints a multiple of 16, so 32
  // octets give two addresses while 6 or 17 octets fail.
  EXPECT_FALSE(ParseIPv4Hint(std::string(6, '\1')).ok());
  EXPECT_FALSE(ParseIPv4Hint("").ok());
  auto v6 = ParseIPv6Hint(std::string(32, '\x20'));
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->size(), 2u);
  EXPECT_FALSE(ParseIPv6Hint(std::string(17, '\1')).ok());
}

TEST(Edns0SubnetTest, WireFormKeepsOnlyThePrefixOctets) {
  struct Case {
    uint16_t family;
    uint8_t netmask;
    std::array<uint8_t, 16> addr;
    std::string wire;
  };
  // The expected wire is the family, the source prefix and a zero scope, then ceil(netmask/8)
  // address octets with the bits past the prefix cleared. For a /20 that is 3 octets with 0xff
  // becoming 0xf0; for /57 it is 8 octets with the last 0xff becoming 0x80; for /0 there is no
  // address.
  const Case cases[] = {
      {1, 32, {1, 2, 3, 4}, std::string("\x00\x01\x20\x00\x01\x02\x03\x04", 8)},
      {1, 24, {1, 2, 3, 4}, std::string("\x00\x01\x18\x00\x01\x02\x03", 7)},
      {1, 20, {1, 2, 0xff, 4}, std::string("\x00\x01\x14\x00\x01\x02\xf0", 7)},
      {1, 0, {1, 2, 3, 4}, std::string("\x00\x01\x00\x00", 4)},
      {2,
       56,
       {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5},
       std::string("\x00\x02\x38\x00\x20\x01\x0d\xb8\x01\x02\x03", 11)},
      {2,
       57,
       {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 0xff, 5},
       std::string("\x00\x02\x39\x00\x20\x01\x0d\xb8\x01\x02\x03\x80", 12)},
  };
  for (const auto& c : cases) {
    Edns0Subnet s{c.family, c.netmask, 0, c.addr};
    auto wire = s.Pack();
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(*wire, c.wire) << int(c.netmask);
    auto back = Edns0Subnet::Unpack(*wire);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(back->family, c.family);
    EXPECT_EQ(back->source_netmask, c.netmask);
    // Re-packing what was unpacked must give the same bytes, so cleared bits can't reappear.
    EXPECT_EQ(back->Pack().value(), c.wire);
  }
  // Pack rejects a prefix wider than 32 bits for family 1, and it rejects family 3.
  EXPECT_FALSE((Edns0Subnet{1, 33, 0, {}}.Pack().ok()));
  EXPECT_FALSE((Edns0Subnet{3, 8, 0, {}}.Pack().ok()));
  EXPECT_FALSE(Edns0Subnet::Unpack(std::string("\x00\x01\x18\x00\x01\x02", 6)).ok());  // one octet short
  // Unpack rejects a prefix over 32 for family 1 even when extra octets follow, and it rejects
  // input shorter than the four header octets.
  EXPECT_FALSE(Edns0Subnet::Unpack(std::string("\x00\x01\x21\x00\x01\x02\x03\x04\x05", 9)).ok());
  EXPECT_FALSE(Edns0Subnet::Unpack(std::string("\x00\x01\x00", 3)).ok());
}

// The query has no additional section, so SetEdns0Subnet has to create the OPT record itself.
Message Query() {
  Message m;
  m.id = 7;
  m.question.push_back({*Name::FromText("example.com."), kTypeA, kClassINET});
  return m;
}

// IsEdns0 is dereferenced unchecked, so the message must already carry an OPT record.
const rdata::OPT& Opt(const Message& m) {
  return std::get<rdata::OPT>(m.IsEdns0()->data);
}

TEST(Edns0SubnetTest, SetEdns0SubnetAddsKeepsOrOverrides) {
  const Edns0Subnet mine{1, 24, 0, {1, 2, 3, 0}};
  const Edns0Subnet theirs{1, 32, 0, {9, 9, 9, 9}};

  Message bare = Query();
  EXPECT_TRUE(SetEdns0Subnet(bare, mine, false));
  ASSERT_EQ(bare.extra.size(), 1u);
  EXPECT_EQ(bare.extra[0].type, kTypeOPT);
  // A newly created OPT record has a UDP size of 0 and the root as its owner name.
  EXPECT_EQ(bare.extra[0].UdpSize(), 0);
  EXPECT_EQ(bare.extra[0].name.ToText(), ".");
  ASSERT_EQ(Opt(bare).options.size(), 1u);
  EXPECT_EQ(Opt(bare).options[0], mine.ToOption().value());

  Message with_cookie = Query();
  // Option code 10 stands in an existing OPT record; the subnet option is appended after it, and
  // the record's UDP size of 1232 is kept.
  with_cookie.extra.push_back(NewOpt(1232, true));
  std::get<rdata::OPT>(with_cookie.extra[0].data).options.push_back({10, "cookie"});
  EXPECT_TRUE(SetEdns0Subnet(with_cookie, mine, false));
  ASSERT_EQ(Opt(with_cookie).options.size(), 2u);
  EXPECT_EQ(Opt(with_cookie).options[0].code, 10);
  EXPECT_EQ(Opt(with_cookie).options[1].code, kEdns0Subnet);
  EXPECT_EQ(with_cookie.extra[0].UdpSize(), 1232);

  Message has_ecs = Query();
  EXPECT_TRUE(SetEdns0Subnet(has_ecs, theirs, false));
  const Message before = has_ecs;
  // Without the override flag an existing subnet option wins: the call returns false and leaves
  // the whole message unchanged.
  EXPECT_FALSE(SetEdns0Subnet(has_ecs, mine, false));
  EXPECT_EQ(has_ecs, before);
  // With the override flag the old option is replaced in place, so the option count stays at one.
  EXPECT_TRUE(SetEdns0Subnet(has_ecs, mine, true));
  ASSERT_EQ(Opt(has_ecs).options.size(), 1u);
  EXPECT_EQ(Edns0Subnet::Unpack(Opt(has_ecs).options[0].data).value(), mine);

  // Survives the wire.
  Message back;
  // Unpack returns an error that is false on success. The decoded message must equal the original,
  // including the order of its options.
  ASSERT_FALSE(Message::Unpack(*with_cookie.Pack(), back));
  EXPECT_EQ(back, with_cookie);
}

}  // namespace
}  // namespace ombrix::dnsmsg
