// The fuzz seeds are hand-built wire messages, independent of our packer: they must decode to what
// they were built to say, and compressed re-packing must give back the very same bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dnsmsg/edns0_subnet.h"
#include "dnsmsg/message.h"
#include "dnsmsg/svcb.h"

namespace ombrix::dnsmsg {
namespace {

// Reads a seed from the fuzz corpus under the source tree as raw bytes. A file that can't be read
// gives an empty string, which is recorded as a failure but still returned, so the caller goes on
// and fails again when decoding.
std::string Seed(const char* name) {
  std::ifstream f(std::string(OMBRIX_SOURCE_DIR) + "/fuzz/corpus/dnsmsg/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// Unpacks into a default Message. A decoding error is recorded as a non-fatal failure with its
// text, so the later checks still run against whatever was filled in.
Message Decode(const std::string& wire) {
  Message m;
  Error err = Message::Unpack(wire, m);
  EXPECT_FALSE(err) << err.Text();
  return m;
}

// The answer is a chain through cdn.example.com ending in an A record. The final comparison
// requires the packer to place compression pointers exactly where the hand-built seed has them.
TEST(SeedsTest, CompressedReplyDecodesAndRepacksIdentically) {
  const std::string wire = Seed("reply_cname_a");
  Message m = Decode(wire);
  ASSERT_EQ(m.answer.size(), 3u);
  EXPECT_EQ(m.question[0].ToText(), ";www.example.com.\tIN\t A");
  EXPECT_EQ(std::get<rdata::NameRD>(m.answer[0].data).target.ToText(), "cdn.example.com.");
  EXPECT_EQ(m.answer[1].name.ToText(), "cdn.example.com.");
  EXPECT_EQ(std::get<rdata::A>(m.answer[2].data).addr, (std::array<uint8_t, 4>{192, 0, 2, 2}));
  ASSERT_NE(m.IsEdns0(), nullptr);
  EXPECT_EQ(m.IsEdns0()->UdpSize(), 1232);
  // Compression has to be switched on here, or the packed bytes could not match the compressed
  // seed.
  m.compress = true;
  EXPECT_EQ(m.Pack().value(), wire);
}

// Names inside SOA, MX, SRV and NS rdata can point back into earlier parts of the message, so they
// must be resolved against the whole message rather than the record alone.
TEST(SeedsTest, NamesInsideRdataAreDecompressed) {
  Message soa = Decode(Seed("reply_nxdomain_soa"));
  EXPECT_EQ(soa.rcode, kRcodeNameError);
  const auto& s = std::get<rdata::SOA>(soa.ns.at(0).data);
  EXPECT_EQ(s.mname.ToText(), "ns.example.org.");
  EXPECT_EQ(s.rname.ToText(), "hostmaster.example.org.");
  EXPECT_EQ(s.minimum, 300u);

  Message mixed = Decode(Seed("reply_mixed"));
  ASSERT_EQ(mixed.answer.size(), 4u);
  EXPECT_EQ(std::get<rdata::MX>(mixed.answer[0].data).exchange.ToText(), "mail.example.com.");
  // The trailing empty string shows that a zero-length character-string is kept, not dropped.
  EXPECT_EQ(std::get<rdata::TXT>(mixed.answer[1].data).strings,
            (std::vector<std::string>{"v=spf1 -all", ""}));
  EXPECT_EQ(std::get<rdata::SRV>(mixed.answer[2].data).target.ToText(), "sip.example.com.");
  EXPECT_EQ(mixed.answer[2].name.ToText(), "_sip._udp.example.com.");
  EXPECT_EQ(std::get<rdata::NameRD>(mixed.ns.at(0).data).target.ToText(), "ns1.example.com.");
  EXPECT_EQ(mixed.extra.at(0).type, kTypeCAA);
  // CAA is left as raw rdata. The explicit length of 17 keeps the leading zero octet that
  // constructing from a C string would stop at.
  EXPECT_EQ(std::get<rdata::Raw>(mixed.extra[0].data).data, std::string("\x00\x05issueca.example", 17));
}

// The HTTPS reply's parameters are checked through the same value parsers used elsewhere, and the
// query's only EDNS0 option is decoded as a client subnet.
TEST(SeedsTest, ServiceParamsAndClientSubnet) {
  Message https = Decode(Seed("reply_https"));
  const auto& svcb = std::get<rdata::SVCB>(https.answer.at(0).data);
  EXPECT_EQ(svcb.priority, 1);
  EXPECT_TRUE(svcb.target.IsRoot());
  ASSERT_EQ(svcb.params.size(), 3u);
  EXPECT_EQ(ParseAlpn(svcb.params[0].value).value(), (std::vector<std::string>{"h2", "h3"}));
  EXPECT_EQ(ParseIPv4Hint(svcb.params[1].value).value().size(), 2u);
  EXPECT_EQ(ParseIPv6Hint(svcb.params[2].value).value().size(), 1u);

  Message q = Decode(Seed("query_ecs"));
  const auto& opt = std::get<rdata::OPT>(q.IsEdns0()->data);
  ASSERT_EQ(opt.options.size(), 1u);
  auto ecs = Edns0Subnet::Unpack(opt.options[0].data);
  ASSERT_TRUE(ecs.ok()) << ecs.error().Text();
  EXPECT_EQ(ecs->family, 1);
  EXPECT_EQ(ecs->source_netmask, 24);
  // With a /24 source prefix, index 2 is the last address octet the option carries.
  EXPECT_EQ(ecs->address[2], 3);
}

}  // namespace
}  // namespace ombrix::dnsmsg
