// The DNS message: header, question and the three record sections, as plain values.
// Copying a Message is a deep copy. Names are kept in uncompressed wire form; Pack compresses
// when `compress` is set and Unpack follows compression pointers (with loop and bounds checks).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace ombrix::dnsmsg {

// Record types (the ones the system names; any other number is carried as opaque RDATA).
enum Type : uint16_t {
  kTypeNone = 0,
  kTypeA = 1,
  kTypeNS = 2,
  kTypeCNAME = 5,
  kTypeSOA = 6,
  kTypePTR = 12,
  kTypeHINFO = 13,
  kTypeMX = 15,
  kTypeTXT = 16,
  kTypeAAAA = 28,
  kTypeSRV = 33,
  kTypeNAPTR = 35,
  kTypeDNAME = 39,
  kTypeOPT = 41,
  kTypeDS = 43,
  kTypeRRSIG = 46,
  kTypeNSEC = 47,
  kTypeDNSKEY = 48,
  kTypeNSEC3 = 50,
  kTypeTLSA = 52,
  kTypeSVCB = 64,
  kTypeHTTPS = 65,
  kTypeSPF = 99,
  kTypeAXFR = 252,
  kTypeANY = 255,
  kTypeCAA = 257,
};

enum Class : uint16_t {
  kClassINET = 1,
  kClassCHAOS = 3,
  kClassHESIOD = 4,
  kClassNONE = 254,
  kClassANY = 255
};

enum Rcode : uint16_t {
  kRcodeSuccess = 0,
  kRcodeFormatError = 1,
  kRcodeServerFailure = 2,
  kRcodeNameError = 3,
  kRcodeNotImplemented = 4,
  kRcodeRefused = 5,
};

enum Opcode : uint8_t {
  kOpcodeQuery = 0,
  kOpcodeIQuery = 1,
  kOpcodeStatus = 2,
  kOpcodeNotify = 4,
  kOpcodeUpdate = 5
};

inline constexpr size_t kHeaderLen = 12;
// The header's second word as on the wire: the flag bits, and the opcode and rcode fields.
inline constexpr uint16_t kFlagQR = 0x8000, kFlagAA = 0x0400, kFlagTC = 0x0200, kFlagRD = 0x0100,
                          kFlagRA = 0x0080, kFlagZ = 0x0040, kFlagAD = 0x0020, kFlagCD = 0x0010;
inline constexpr uint16_t kOpcodeMask = 0x7800, kRcodeMask = 0x000F;
inline constexpr int kOpcodeShift = 11;
inline constexpr uint16_t kMinMsgSize = 512;
// What one message may take in memory once decoded: its records and questions, their names and
// their data, counted by Unpack as it goes. A 64 KB message of the smallest records decodes to
// about 0.8 MB; more than this limit only comes from names that compression made short on the
// wire (a 2-byte pointer becomes up to 255 bytes, so a 65 KB message could grow to about 1.8 MB)
// or from many empty strings, and such a message is refused as malformed.
inline constexpr size_t kMaxDecodedSize = size_t{1} << 20;
inline constexpr uint16_t kEdns0Subnet = 8;  // EDNS0 option code of the client-subnet option

// Mnemonics: "A", "AAAA", "HTTPS", ... and "TYPE65280" for a number without one.
std::string TypeToString(uint16_t type);
// Whether the codec knows the type by name (used to validate disable-qtype-N).
bool IsKnownType(uint16_t type);
// "IN", "CH", ... and "CLASS1234" otherwise.
std::string ClassToString(uint16_t cls);
// "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", ... or the number as text.
std::string RcodeToString(uint16_t rcode);

// A domain name in uncompressed wire form: length-prefixed labels ending with the zero-length root.
class Name {
 public:
  Name() : wire_(1, '\0') {}  // the root name
  // Parses the presentation form ("example.com." or "example.com", with \. and \DDD escapes).
  static Result<Name> FromText(std::string_view text);
  // Takes wire form as is; the caller guarantees it is well formed.
  static Name FromWire(std::string wire) {
    Name n;
    n.wire_ = std::move(wire);
    return n;
  }

  const std::string& Wire() const { return wire_; }
  bool IsRoot() const { return wire_.size() == 1; }
  // Presentation form with its trailing dot ("example.com.", "." for the root), zone-file escapes.
  std::string ToText() const;
  // ToText() without trailing dots ("" for the root).
  std::string ToDomain() const;
  // Byte-exact comparison (letter case significant).
  friend bool operator==(const Name& a, const Name& b) { return a.wire_ == b.wire_; }
  // ASCII case-insensitive comparison.
  bool EqualFold(const Name& other) const;

 private:
  std::string wire_;
};

namespace rdata {
struct A {
  std::array<uint8_t, 4> addr{};
  friend bool operator==(const A&, const A&) = default;
};
struct AAAA {
  std::array<uint8_t, 16> addr{};
  friend bool operator==(const AAAA&, const AAAA&) = default;
};
// NS, CNAME, PTR, DNAME: a single target name.
struct NameRD {
  Name target;
  friend bool operator==(const NameRD&, const NameRD&) = default;
};
struct MX {
  uint16_t preference = 0;
  Name exchange;
  friend bool operator==(const MX&, const MX&) = default;
};
struct TXT {
  std::vector<std::string> strings;
  friend bool operator==(const TXT&, const TXT&) = default;
};
struct SOA {
  Name mname, rname;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
  friend bool operator==(const SOA&, const SOA&) = default;
};
struct SRV {
  uint16_t priority = 0, weight = 0, port = 0;
  Name target;
  friend bool operator==(const SRV&, const SRV&) = default;
};
struct EdnsOption {
  uint16_t code = 0;
  std::string data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};
// OPT: the UDP payload size is the record's class, extended rcode/version/flags its TTL.
struct OPT {
  std::vector<EdnsOption> options;
  friend bool operator==(const OPT&, const OPT&) = default;
};
struct SvcParam {
  uint16_t key = 0;  // 1 alpn, 2 no-default-alpn, 3 port, 4 ipv4hint, 5 ech, 6 ipv6hint
  std::string value;
  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};
// SVCB and HTTPS.
struct SVCB {
  uint16_t priority = 0;
  Name target;
  std::vector<SvcParam> params;
  friend bool operator==(const SVCB&, const SVCB&) = default;
};
// Any other type: RDATA kept as opaque bytes (RFC 3597).
struct Raw {
  std::string data;
  friend bool operator==(const Raw&, const Raw&) = default;
};
}  // namespace rdata

using RData = std::variant<rdata::Raw, rdata::A, rdata::AAAA, rdata::NameRD, rdata::MX, rdata::TXT,
                           rdata::SOA, rdata::SRV, rdata::OPT, rdata::SVCB>;

struct Question {
  Name name;
  uint16_t qtype = 0;
  uint16_t qclass = kClassINET;
  // The presentation form: ";example.com.\tIN\t A" (the cache and single-flight key).
  std::string ToText() const;
  friend bool operator==(const Question&, const Question&) = default;
};

// The presentation forms of a name in wire form: Question::ToText's and Name::ToDomain's, without
// making a Name first.
void AppendQuestionText(std::string_view name_wire, uint16_t qtype, uint16_t qclass, std::string& out);
std::string WireToDomain(std::string_view name_wire);

struct RR {
  Name name;
  uint16_t type = 0;
  uint16_t rrclass = kClassINET;
  uint32_t ttl = 0;
  RData data;

  // OPT helpers (meaningful when type == kTypeOPT).
  uint16_t UdpSize() const { return rrclass; }
  bool Do() const { return (ttl & 0x8000u) != 0; }
  friend bool operator==(const RR&, const RR&) = default;
};

// A new OPT record: owner ".", the given payload size, DO bit as given, no options.
RR NewOpt(uint16_t udp_size, bool do_bit);

// The fixed 12-byte header, read without decoding the rest (the listener's admission checks).
struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;  // QR, opcode, AA, TC, RD, RA, Z, AD, CD, rcode as on the wire
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  bool Response() const { return (flags & kFlagQR) != 0; }
  uint8_t Opcode() const { return static_cast<uint8_t>((flags & kOpcodeMask) >> kOpcodeShift); }
};
std::optional<Header> ParseHeader(std::string_view wire);

struct Message {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = kOpcodeQuery;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  uint16_t rcode = kRcodeSuccess;  // the 4 header bits; extended bits stay in the OPT TTL
  bool compress = false;           // Pack compresses names when set

  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;

  // Appends the wire form to `out`. Fails on data that cannot be encoded (e.g. a label over 63 bytes).
  Error Pack(std::string& out) const;
  Result<std::string> Pack() const;
  // Decodes `wire` into `out`, replacing its content. On failure `out` keeps what was decoded
  // before the fault (at least the header), and the error text starts with "dns: ". A message
  // that would take more than kMaxDecodedSize is refused ("dns: message too large when decoded").
  static Error Unpack(std::string_view wire, Message& out);

  // The header's flag bits (QR, opcode, AA, TC, RD, RA, Z, AD, CD, rcode) as on the wire.
  uint16_t Flags() const;
  void SetFlags(uint16_t flags);

  // The packed length (compression as `compress` says).
  size_t Len() const;

  // Makes this message a reply to `request`: request's ID, QR set, request's opcode, RD and CD
  // copied when the opcode is QUERY, the request's first question (none if it has none), rcode 0.
  Message& SetReply(const Message& request);
  // Makes a reply to `request` with the given rcode.
  Message& SetRcode(const Message& request, uint16_t rcode);

  // The OPT record of the additional section, if any (the first one).
  const RR* IsEdns0() const;
  RR* IsEdns0();

  // Cuts the message so that its packed form fits `size` bytes (at least 512): the OPT record is
  // set aside and its length reserved, then whole records are kept in order from the answer,
  // authority and additional sections while they fit (with compression), TC is set when any was
  // dropped, and the OPT record is appended again.
  void Truncate(size_t size);

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace ombrix::dnsmsg
