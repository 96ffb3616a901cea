/*
 * Tests the DNS message codec. Pack and Unpack must round-trip every record kind with and without
 * name compression, lay out compressed names byte for byte, and reject malformed or oversized wire
 * data with errors starting "dns: ". Header parsing, Len, Truncate, SetReply, SetRcode, EDNS0
 * lookup and deep copying are covered as well. The helpers at the top report bad fixtures through
 * EXPECT and return empty values instead of throwing, so a broken fixture fails the test but lets
 * it continue. EveryType supplies one record of each decoded kind plus opaque ones; several tests
 * reuse it.
 */
#include "dnsmsg/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::dnsmsg {
namespace {

// On a parse failure, records the failure and returns an empty Name so the test can go on.
Name N(std::string_view text) {
  auto n = Name::FromText(text);
  EXPECT_TRUE(n.ok()) << text << ": " << n.error().Text();
  return n.ok() ? *n : Name();
}

RR Rec(std::string_view owner, uint16_t type, RData data, uint32_t ttl = 300) {
  RR rr;
  rr.name = N(owner);
  rr.type = type;
  rr.ttl = ttl;
  rr.data = std::move(data);
  return rr;
}

RR ARec(std::string_view owner, uint8_t last) {
  return Rec(owner, kTypeA, rdata::A{{192, 0, 2, last}});
}

// The fixed id and RD flag are what FailedUnpackKeepsWhatWasDecoded looks for after a partial
// decode.
Message Query(std::string_view name, uint16_t qtype) {
  Message m;
  m.id = 0xBEEF;
  m.recursion_desired = true;
  m.question.push_back(Question{N(name), qtype, kClassINET});
  return m;
}

std::string Pack(const Message& m) {
  auto w = m.Pack();
  EXPECT_TRUE(w.ok()) << w.error().Text();
  return w.ok() ? *w : std::string();
}

// Writes each byte as two lowercase hex digits, so a mismatch prints readably.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// One record of every kind the codec decodes, and opaque ones, each with names that share suffixes.
std::vector<RR> EveryType() {
  rdata::OPT opt;
  // The explicit length keeps the embedded zero bytes, which a plain C string would cut off.
  opt.options.push_back({kEdns0Subnet, std::string("\x00\x01\x18\x00\x01\x02\x03", 7)});
  opt.options.push_back({10, "cookie12"});
  rdata::SVCB https{1, N("svc.example.com."), {}};
  https.params.push_back({1, std::string("\x02h2\x02h3", 6)});
  https.params.push_back({4, std::string("\x01\x02\x03\x04", 4)});
  return {
      Rec("example.com.", kTypeA, rdata::A{{1, 2, 3, 4}}),
      Rec("example.com.", kTypeAAAA,
          rdata::AAAA{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}),
      Rec("example.com.", kTypeNS, rdata::NameRD{N("ns1.example.com.")}),
      Rec("www.example.com.", kTypeCNAME, rdata::NameRD{N("Example.COM.")}),
      Rec("4.3.2.1.in-addr.arpa.", kTypePTR, rdata::NameRD{N("host.example.com.")}),
      Rec("old.example.com.", kTypeDNAME, rdata::NameRD{N("new.example.com.")}),
      Rec("example.com.", kTypeMX, rdata::MX{10, N("mail.example.com.")}),
      Rec("example.com.", kTypeTXT, rdata::TXT{{"v=spf1 -all", "", std::string(255, 'x')}}),
      Rec("example.com.", kTypeSOA,
          rdata::SOA{N("ns1.example.com."), N("hostmaster.example.com."), 2024010101, 7200, 3600, 1209600,
                     300}),
      Rec("_sip._udp.example.com.", kTypeSRV, rdata::SRV{1, 2, 5060, N("sip.example.com.")}),
      Rec("_dns.example.com.", kTypeSVCB, rdata::SVCB{2, N("."), {{3, std::string("\x01\xbb", 2)}}}),
      Rec("example.com.", kTypeHTTPS, https),
      Rec("example.com.", kTypeCAA, rdata::Raw{std::string("\x00\x05issueca.example", 17)}),
      Rec("example.com.", 65280, rdata::Raw{std::string("\x00\xff\xc0\x0c", 4)}),
      Rec("example.com.", kTypeA, rdata::Raw{}),  // empty RDATA, as in an update
      [&] {
        // Starts from NewOpt's payload size and flag, then replaces the data with the options
        // above.
        RR r = NewOpt(4096, true);
        r.data = opt;
        return r;
      }(),
  };
}

TEST(MessageTest, EveryTypeRoundTripsWithAndWithoutCompression) {
  for (bool compress : {false, true}) {
    for (const RR& rr : EveryType()) {
      Message m = Query("example.com.", rr.type);
      m.response = true;
      m.compress = compress;
      (rr.type == kTypeOPT ? m.extra : m.answer).push_back(rr);
      const std::string wire = Pack(m);
      Message back;
      Error err = Message::Unpack(wire, back);
      ASSERT_FALSE(err) << TypeToString(rr.type) << ": " << err.Text();
      // The decoded message has compress unset, so the original's flag is cleared before
      // comparing.
      m.compress = false;
      EXPECT_EQ(back, m) << TypeToString(rr.type) << " compress=" << compress;
    }
  }
}

TEST(MessageTest, AllSectionsAndFlagsRoundTrip) {
  Message m;
  m.id = 0x1234;
  m.response = true;
  m.opcode = kOpcodeNotify;
  m.authoritative = m.truncated = m.recursion_desired = m.recursion_available = true;
  m.zero = m.authenticated_data = m.checking_disabled = true;
  m.rcode = kRcodeRefused;
  m.compress = true;
  m.question.push_back({N("example.com."), kTypeANY, kClassCHAOS});
  auto all = EveryType();
  for (size_t i = 0; i < all.size(); ++i)
    (i % 3 == 0 ? m.answer : i % 3 == 1 ? m.ns : m.extra).push_back(all[i]);
  const std::string wire = Pack(m);
  Message back;
  ASSERT_FALSE(Message::Unpack(wire, back));
  m.compress = false;
  EXPECT_EQ(back, m);
  // Re-packing what was unpacked gives the same bytes: the decompressed names land at the same places.
  back.compress = true;
  // Because Unpack keeps names exactly as written, compressing again reproduces the original
  // bytes.
  EXPECT_EQ(Hex(Pack(back)), Hex(wire));
  // The compressed wire must be shorter than the same message packed without compression.
  EXPECT_LT(wire.size(), [&] {
    Message plain = m;
    plain.compress = false;
    return Pack(plain).size();
  }());
}

TEST(MessageTest, CompressionReusesSuffixesByteForByte) {
  Message m = Query("www.example.com.", kTypeA);
  m.compress = true;
  m.answer.push_back(Rec("www.example.com.", kTypeCNAME, rdata::NameRD{N("cdn.example.com.")}));
  m.answer.push_back(ARec("cdn.example.com.", 1));
  m.answer.push_back(ARec("CDN.Example.com.", 2));
  const std::string wire = Pack(m);
  // question name at 12 (17 bytes), then type/class: the first answer's owner is a pointer to 12.
  EXPECT_EQ(Hex(wire.substr(33, 2)), "c00c");
  // CNAME target: "cdn" then a pointer to "example.com" inside the question name (offset 16).
  EXPECT_EQ(Hex(wire.substr(45, 6)), "0363646ec010");
  // The A record owner reuses the CNAME target.
  EXPECT_EQ(Hex(wire.substr(51, 2)), "c02d");
  // Letter case is kept: "CDN.Example" is written out and only "com" is shared.
  EXPECT_EQ(Hex(wire.substr(67, 14)), "0343444e074578616d706c65c018");
  Message back;
  ASSERT_FALSE(Message::Unpack(wire, back));
  // Decoding keeps the letter case of the owner name that was written out.
  EXPECT_EQ(back.answer[2].name.ToText(), "CDN.Example.com.");
  EXPECT_EQ(std::get<rdata::NameRD>(back.answer[0].data).target.ToText(), "cdn.example.com.");
}

TEST(MessageTest, NamesInSrvAndSvcbAreNeverCompressed) {
  Message m = Query("example.com.", kTypeSRV);
  m.compress = true;
  m.answer.push_back(Rec("example.com.", kTypeSRV, rdata::SRV{0, 0, 53, N("example.com.")}));
  m.answer.push_back(Rec("example.com.", kTypeHTTPS, rdata::SVCB{1, N("example.com."), {}}));
  const std::string wire = Pack(m);
  const std::string plain(
      "\x07"
      "example\x03"
      "com\x00",
      13);
  // The 13-byte uncompressed name first appears at 12, in the question right after the header. The
  // two later finds show that the SRV and HTTPS targets were written in full.
  EXPECT_EQ(wire.find(plain, 12), 12u);
  EXPECT_NE(wire.find(plain, 13), std::string::npos);
  EXPECT_NE(wire.find(plain, wire.find(plain, 13) + 1), std::string::npos);
}

struct BadWire {
  const char* what;
  std::string body;  // after a header with one question
  const char* error;
};

TEST(MessageTest, HostileNamesAreRejected) {
  // The header's id is 1, and the per-case check shows it is decoded even when the name after it
  // fails.
  const std::string header("\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::string long_chain;
  // Five labels of one length byte plus 63 letters make 320 octets before the root, over the 255
  // limit.
  for (int i = 0; i < 5; ++i) long_chain += std::string("\x3f", 1) + std::string(63, 'a');
  const std::vector<BadWire> cases = {
      {"pointer to itself", std::string("\xc0\x0c\x00\x01\x00\x01", 6),
       "dns: compression pointer does not point backwards"},
      {"forward pointer",
       std::string("\xc0\x12\x00\x01\x00\x01\x01"
                   "a\x00",
                   9),
       "dns: compression pointer does not point backwards"},
      {"loop through a label",
       std::string("\x01"
                   "a\xc0\x0c\x00\x01\x00\x01",
                   8),
       "dns: compression pointer does not point backwards"},
      {"pointer past the end", std::string("\xc0", 1), "dns: overflow unpacking domain name"},
      {"label past the end",
       std::string("\x05"
                   "ab",
                   3),
       "dns: overflow unpacking domain name"},
      {"extended label type",
       std::string("\x41"
                   "a\x00\x00\x01\x00\x01",
                   7),
       "dns: bad label type in domain name"},
      {"name over 255 octets", long_chain + std::string("\x00\x00\x01\x00\x01", 5),
       "dns: domain name exceeds 255 octets"},
      {"missing qtype", std::string("\x00\x00", 2), "dns: overflow unpacking uint16"},
  };
  for (const auto& c : cases) {
    Message out;
    Error err = Message::Unpack(header + c.body, out);
    EXPECT_EQ(err.Text(), c.error) << c.what;
    EXPECT_EQ(out.id, 1) << c.what;
  }
}

TEST(MessageTest, PointerLoopAcrossTwoNamesIsRejected) {
  // Two questions: the second name's pointer lands on the first, which points to the second.
  std::string wire("\x00\x01\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00", 12);
  wire += std::string(
      "\x01"
      "a\xc0\x12\x00\x01\x00\x01",
      8);  // offset 12: "a" -> 18
  wire += std::string(
      "\x01"
      "b\xc0\x0c\x00\x01\x00\x01",
      8);  // offset 20
  Message out;
  EXPECT_EQ(Message::Unpack(wire, out).Text(), "dns: compression pointer does not point backwards");
}

TEST(MessageTest, EveryTruncationOfAMessageFailsCleanly) {
  Message m = Query("www.example.com.", kTypeHTTPS);
  m.compress = true;
  for (const RR& rr : EveryType()) (rr.type == kTypeOPT ? m.extra : m.answer).push_back(rr);
  const std::string wire = Pack(m);
  // Every strict prefix, from 0 bytes up to one short of the full message, must fail with a "dns:
  // " error and not succeed or crash.
  for (size_t n = 0; n < wire.size(); ++n) {
    Message out;
    Error err = Message::Unpack(std::string_view(wire).substr(0, n), out);
    ASSERT_TRUE(err) << "prefix of " << n << " bytes";
    EXPECT_EQ(err.Text().rfind("dns: ", 0), 0u) << err.Text();
  }
}

TEST(MessageTest, FailedUnpackKeepsWhatWasDecoded) {
  Message m = Query("example.com.", kTypeA);
  m.answer.push_back(ARec("example.com.", 1));
  std::string wire = Pack(m);
  // Cutting the last two bytes breaks the answer record's data, after the header and question have
  // decoded.
  wire.resize(wire.size() - 2);
  Message out;
  out.answer.push_back(ARec("stale.example.", 9));
  EXPECT_TRUE(Message::Unpack(wire, out));
  EXPECT_EQ(out.id, 0xBEEF);
  EXPECT_TRUE(out.recursion_desired);
  ASSERT_EQ(out.question.size(), 1u);
  EXPECT_EQ(out.question[0].name.ToText(), "example.com.");
  // The stale record placed in out beforehand is gone, so Unpack replaces the sections instead of
  // appending to them.
  EXPECT_TRUE(out.answer.empty());
}

TEST(MessageTest, MalformedRdataIsRejected) {
  struct Case {
    uint16_t type;
    std::string rdata;
  };
  const std::vector<Case> cases = {
      {kTypeA, std::string("\x01\x02\x03", 3)},
      {kTypeAAAA, std::string(15, '\x01')},
      {kTypeCNAME, std::string("\x01"
                               "a\x00\x00",
                               4)},  // trailing byte after the name
      {kTypeMX, std::string("\x00", 1)},
      {kTypeSOA, std::string("\x00\x00\x00\x00\x00\x01", 6)},
      {kTypeTXT, std::string("\x05"
                             "ab",
                             3)},
      {kTypeOPT, std::string("\x00\x08\x00\x09\x00", 5)},
      {kTypeHTTPS, std::string("\x00\x01\x00\x00\x01\x00\x05", 7)},
      {kTypeSRV, std::string("\x00\x01\x00\x02", 4)},
  };
  for (const auto& c : cases) {
    std::string wire("\x00\x07\x80\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12);
    wire += std::string("\x00", 1);
    // Writes the type and then, below, the RDATA length as two big-endian bytes each. The length
    // always matches the body, so only the body's content is at fault.
    wire += std::string({static_cast<char>(c.type >> 8), static_cast<char>(c.type)});
    wire += std::string("\x00\x01\x00\x00\x00\x3c", 6);
    wire += std::string({static_cast<char>(c.rdata.size() >> 8), static_cast<char>(c.rdata.size())});
    wire += c.rdata;
    Message out;
    Error err = Message::Unpack(wire, out);
    EXPECT_TRUE(err) << TypeToString(c.type);
    EXPECT_EQ(err.Text().rfind("dns: ", 0), 0u) << err.Text();
  }
}

// What a message may take once decoded is bounded: names that compression made 2 bytes on the
// wire and empty strings cost far more in memory than on the wire. The largest honest messages
// still decode.
TEST(MessageTest, DecodedSizeIsBounded) {
  const std::string label(63, 'x');
  // On the wire this name takes 3 × 64 + 62 + 1 = 255 octets, the largest a name may be.
  const std::string long_name = label + "." + label + "." + label + "." + std::string(61, 'y') + ".";
  auto biggest = [](Message m, const RR& rr) {
    m.compress = true;
    m.answer.push_back(rr);
    const size_t one = Pack(m).size();
    m.answer.push_back(rr);
    const size_t each = Pack(m).size() - one;
    // Sizes the answer list to the most copies that still fit in 65535 bytes. For example, with
    // one = 60 and each = 2, (65535 − 60) / 2 + 1 = 32738 records pack to 60 + 32737 × 2 = 65534
    // bytes.
    m.answer.resize((0xFFFF - one) / each + 1, rr);
    return m;
  };
  struct Case {
    const char* what;
    Message msg;
    bool fits;
  } cases[] = {
      // About 4000 records owned by one 255-byte name: 2 bytes each on the wire, 1.8 MB decoded.
      {"compressed long owners", biggest(Query("q.example.", kTypeA), Rec(long_name, kTypeA, rdata::A{})),
       false},
      // One TXT record of 65000 empty strings: one byte each on the wire.
      {"empty strings",
       [] {
         Message m = Query("q.example.", kTypeTXT);
         m.answer.push_back(Rec("q.example.", kTypeTXT, rdata::TXT{std::vector<std::string>(65000)}));
         return m;
       }(),
       false},
      // The same number of records with a short owner, and a message of the smallest records.
      {"short owners", biggest(Query("q.example.", kTypeA), Rec("q.example.", kTypeA, rdata::A{})), true},
      {"smallest records", biggest(Message{}, Rec(".", 0xFF00, rdata::Raw{})), true},
      {"long TXT strings",
       [] {
         Message m = Query("q.example.", kTypeTXT);
         m.answer.push_back(
             Rec("q.example.", kTypeTXT, rdata::TXT{std::vector<std::string>(250, std::string(255, 't'))}));
         return m;
       }(),
       true},
  };
  for (const auto& c : cases) {
    const std::string wire = Pack(c.msg);
    // Every case is valid on the wire, so only the decoded size decides whether it fails.
    ASSERT_LE(wire.size(), 0xFFFFu) << c.what;
    Message out;
    Error err = Message::Unpack(wire, out);
    if (c.fits) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
      EXPECT_EQ(out.answer.size(), c.msg.answer.size()) << c.what;
    } else {
      EXPECT_EQ(err.Text(), "dns: message too large when decoded") << c.what;
    }
  }
}

TEST(MessageTest, ParseHeaderReadsTheFixedFields) {
  // Eleven bytes are one short of a header, so no header is parsed.
  EXPECT_FALSE(ParseHeader(std::string(11, '\0')));
  const auto h = ParseHeader(std::string("\xab\xcd\x89\x00\x00\x02\x00\x03\x00\x04\x00\x05", 12));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, 0xabcd);
  EXPECT_TRUE(h->Response());
  EXPECT_EQ(h->Opcode(), 1);
  EXPECT_EQ(h->qdcount, 2);
  EXPECT_EQ(h->ancount, 3);
  EXPECT_EQ(h->nscount, 4);
  EXPECT_EQ(h->arcount, 5);
}

TEST(MessageTest, PackRejectsWhatCannotBeEncoded) {
  Message m = Query("example.com.", kTypeTXT);
  m.answer.push_back(Rec("example.com.", kTypeTXT, rdata::TXT{{std::string(256, 'x')}}));
  EXPECT_EQ(m.Pack().error().Text(), "dns: txt string exceeds 255 octets");
  Message bad_name;
  bad_name.question.push_back({Name::FromWire(std::string("\x05"
                                                          "ab",
                                                          3)),
                               kTypeA, kClassINET});
  std::string out = "keep";
  // On failure Pack returns a set error and leaves the output string untouched.
  EXPECT_TRUE(bad_name.Pack(out));
  EXPECT_EQ(out, "keep");
}

TEST(MessageTest, LenMatchesPackedSize) {
  Message m = Query("www.example.com.", kTypeA);
  for (int i = 0; i < 5; ++i) m.answer.push_back(ARec("www.example.com.", static_cast<uint8_t>(i)));
  // Len must predict the packed size both with and without compression.
  EXPECT_EQ(m.Len(), Pack(m).size());
  m.compress = true;
  EXPECT_EQ(m.Len(), Pack(m).size());
}

// A reply needing over 700 bytes: 42 A records of 16 bytes each once compressed.
Message BigReply() {
  Message m = Query("big.example.com.", kTypeA);
  m.response = true;
  for (int i = 0; i < 42; ++i) m.answer.push_back(ARec("big.example.com.", static_cast<uint8_t>(i)));
  m.ns.push_back(Rec("example.com.", kTypeNS, rdata::NameRD{N("ns1.example.com.")}));
  return m;
}

TEST(MessageTest, TruncateCutsWholeRecordsAndSetsTC) {
  Message m = BigReply();
  m.compress = true;
  ASSERT_GT(m.Len(), 700u);
  m.Truncate(512);
  EXPECT_TRUE(m.truncated);
  EXPECT_LE(m.Len(), 512u);
  EXPECT_TRUE(m.ns.empty());
  // As many answers as fit: one more would not.
  Message more = BigReply();
  more.compress = true;
  // Shrinks the 42 answers to one more than Truncate kept, and drops the authority record that
  // Truncate removed.
  more.answer.resize(m.answer.size() + 1);
  more.ns.clear();
  // One more answer would exceed 512, so Truncate kept the largest count that fits.
  EXPECT_GT(more.Len(), 512u);
  Message back;
  ASSERT_FALSE(Message::Unpack(Pack(m), back));
  EXPECT_EQ(back.answer.size(), m.answer.size());
}

TEST(MessageTest, TruncateReservesAndReappendsOpt) {
  Message m = BigReply();
  RR opt = NewOpt(1232, true);
  std::get<rdata::OPT>(opt.data).options.push_back({10, std::string(16, 'c')});
  m.extra.push_back(opt);
  m.extra.push_back(ARec("glue.example.com.", 7));
  m.Truncate(100);  // below the minimum: 512 counts
  m.compress = true;
  EXPECT_TRUE(m.truncated);
  EXPECT_LE(m.Len(), 512u);
  // The result lies within 16 bytes, one compressed A record, of 512. The OPT's space was reserved
  // and the answers filled the rest.
  EXPECT_GT(m.Len(), 512u - 16u);
  ASSERT_EQ(m.extra.size(), 1u);
  // The glue record was dropped, and the OPT was put back unchanged as the only additional record.
  EXPECT_EQ(m.extra.back(), opt);
}

TEST(MessageTest, TruncateLeavesAFittingReplyAlone) {
  Message m = BigReply();
  m.extra.push_back(NewOpt(4096, false));
  const Message before = m;
  m.Truncate(4096);
  // A reply that already fits is left exactly as it was.
  EXPECT_EQ(m, before);
  Message small = Query("example.com.", kTypeA);
  small.truncated = true;  // already set by the upstream: stays
  small.answer.push_back(ARec("example.com.", 1));
  small.Truncate(512);
  EXPECT_TRUE(small.truncated);
  EXPECT_EQ(small.answer.size(), 1u);
}

TEST(MessageTest, SetReplyAndSetRcode) {
  Message req = Query("example.com.", kTypeA);
  req.checking_disabled = true;
  req.question.push_back({N("second.example."), kTypeAAAA, kClassINET});
  req.extra.push_back(NewOpt(4096, true));

  Message reply;
  reply.authoritative = true;
  reply.rcode = kRcodeServerFailure;
  // SetReply copies the id, RD, CD and only the first question, sets the response flag, and resets
  // rcode and the additional section, whatever the reply held before.
  reply.SetReply(req);
  EXPECT_EQ(reply.id, req.id);
  EXPECT_TRUE(reply.response);
  EXPECT_TRUE(reply.recursion_desired);
  EXPECT_TRUE(reply.checking_disabled);
  EXPECT_EQ(reply.rcode, kRcodeSuccess);
  ASSERT_EQ(reply.question.size(), 1u);
  EXPECT_EQ(reply.question[0], req.question[0]);
  EXPECT_TRUE(reply.extra.empty());

  Message notify = req;
  notify.opcode = kOpcodeNotify;
  notify.question.clear();
  Message r2;
  // For this NOTIFY request the opcode is kept, but RD and CD are not copied, and with no question
  // none is added.
  r2.SetRcode(notify, kRcodeRefused);
  EXPECT_EQ(r2.opcode, kOpcodeNotify);
  EXPECT_FALSE(r2.recursion_desired);
  EXPECT_FALSE(r2.checking_disabled);
  EXPECT_EQ(r2.rcode, kRcodeRefused);
  EXPECT_TRUE(r2.question.empty());
}

TEST(MessageTest, Edns0Accessors) {
  Message m = Query("example.com.", kTypeA);
  EXPECT_EQ(m.IsEdns0(), nullptr);
  m.extra.push_back(ARec("x.example.", 1));
  m.extra.push_back(NewOpt(1232, true));
  m.extra.push_back(NewOpt(512, false));
  // IsEdns0 skips the non-OPT record and returns the first OPT; the second OPT is not considered.
  const RR* opt = std::as_const(m).IsEdns0();
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->UdpSize(), 1232);
  EXPECT_TRUE(opt->Do());
  EXPECT_EQ(opt->name.ToText(), ".");
  // The non-const overload returns the same element, by address.
  EXPECT_EQ(m.IsEdns0(), &m.extra[1]);
}

TEST(MessageTest, CopyIsDeep) {
  Message a = BigReply();
  Message b = a;
  std::get<rdata::A>(b.answer[0].data).addr[0] = 10;
  b.question[0].name = N("other.");
  // Changing the copy's record data and question name left the original unchanged.
  EXPECT_EQ(std::get<rdata::A>(a.answer[0].data).addr[0], 192);
  EXPECT_EQ(a.question[0].name.ToText(), "big.example.com.");
}

}  // namespace
}  // namespace ombrix::dnsmsg
