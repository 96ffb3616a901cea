// How a reply is shaped, each rule stated once for both roads a query takes: the full path, which
// works on decoded messages (the chain's stages, the service, the listener, the decorators), and
// the packed path, which writes the same reply straight as bytes for the common UDP query. A rule
// changes here and nowhere else; tests/dns/server/packed_reply_test.cpp holds both forms to the
// same bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/netip.h"
#include "dnsmsg/message.h"
#include "dnsmsg/plain_query.h"

namespace ombrix::dns {

// ---------------------------------------------------------------------------------------------
// Header flags (as on the wire: QR, opcode, AA, TC, RD, RA, Z, AD, CD, rcode) of each kind of reply.

// An upstream's (or the cache's) reply made the reply to `request`: the request's opcode, and for
// a QUERY its RD and CD (otherwise the reply's own); the reply's TC, RA, Z and rcode; QR and AA
// set. The reply's AD only goes to a requester that asked with DO or AD: a client that sent
// neither has not said it understands the bit (RFC 6840 5.7, 5.8).
constexpr uint16_t ResolvedReplyFlags(uint16_t reply, uint16_t request, bool request_do) {
  using namespace dnsmsg;
  const uint16_t opcode = request & kOpcodeMask;
  const uint16_t copied = opcode == 0 ? request : reply;
  const uint16_t ad = request_do || (request & kFlagAD) != 0 ? kFlagAD : 0;
  return static_cast<uint16_t>(kFlagQR | kFlagAA | opcode |
                               (reply & (kFlagTC | kFlagRA | kFlagZ | ad | kRcodeMask)) |
                               (copied & (kFlagRD | kFlagCD)));
}

// Every answer made here has AD clear: AD says that the data was validated, and nothing we make
// ourselves (fake addresses, empty answers, fixed rcodes, names from the pool) ever was. A
// requester sets AD to ask whether it is understood, not to have it echoed back.

// A fake-IP answer: the request itself made a reply, so its opcode, TC, RD, Z and CD stay; QR, AA
// and RA set, AD clear, rcode 0.
constexpr uint16_t FakeAnswerFlags(uint16_t request) {
  using namespace dnsmsg;
  return static_cast<uint16_t>(kFlagQR | kFlagAA | kFlagRA |
                               (request & (kOpcodeMask | kFlagTC | kFlagRD | kFlagZ | kFlagCD)));
}

// An answer without records made here: the request's opcode, and for a QUERY its RD and CD; QR,
// AA and RA set, AD clear, the given rcode (NOERROR for an empty answer, NXDOMAIN for a name we
// know does not exist).
constexpr uint16_t EmptyAnswerFlags(uint16_t request, uint16_t rcode = dnsmsg::kRcodeSuccess) {
  using namespace dnsmsg;
  const uint16_t opcode = request & kOpcodeMask;
  return static_cast<uint16_t>(kFlagQR | kFlagAA | kFlagRA | opcode | (rcode & kRcodeMask) |
                               (opcode == 0 ? request & (kFlagRD | kFlagCD) : 0));
}

// ---------------------------------------------------------------------------------------------
// The SOA record of an answer without records made here, so that requesters can cache the
// negative answer (RFC 2308): owned by the question's name, with the TTL and the MINIMUM field
// both set to the given TTL. The names sit under .invalid, which never resolves.

// The TTL of that SOA when no fake-IP TTL applies.
inline constexpr uint32_t kNegativeAnswerTtl = 60;
dnsmsg::RR NegativeSoa(const dnsmsg::Name& owner, uint32_t ttl);

// The reply that the listener gives from the header alone (FORMERR, NOTIMP): the request's TC, RD,
// RA, AD and CD, QR set, AA and Z clear, the given opcode and rcode.
constexpr uint16_t HeaderReplyFlags(uint16_t request, uint8_t opcode, uint16_t rcode) {
  using namespace dnsmsg;
  return static_cast<uint16_t>(kFlagQR | ((opcode << kOpcodeShift) & kOpcodeMask) |
                               (request & (kFlagTC | kFlagRD | kFlagRA | kFlagAD | kFlagCD)) |
                               (rcode & kRcodeMask));
}

// ---------------------------------------------------------------------------------------------
// The requester's EDNS0: the OPT record a reply gets, and the size a UDP reply must fit.

// The payload size we announce in the OPT record of a reply.
inline constexpr uint16_t kReplyUdpPayload = 1232;
// The OPT record's TTL field in a reply: the requester's DO bit; extended rcode and version 0.
constexpr uint32_t ReplyOptTtl(bool request_do) {
  return request_do ? 0x8000u : 0;
}

// The largest UDP reply the requester takes: the payload size its OPT record announces (0
// without one), at least 512 bytes.
constexpr size_t UdpReplyLimit(uint16_t announced) {
  return std::max<size_t>(dnsmsg::kMinMsgSize, announced);
}

// ---------------------------------------------------------------------------------------------
// The decoded-message form.

// The resolver's reply made the reply to `request` (ResolvedReplyFlags, the request's ID and
// question).
void MakeReplyTo(dnsmsg::Message& reply, const dnsmsg::Message& request);
// The fake answer to `request` (an A or AAAA question): a copy of it (its authority and additional
// sections, OPT record among them, echoed back) made a reply with one record for the question,
// `ip` with `ttl`, and every other TTL but the OPT record's set to `ttl` as well.
std::shared_ptr<dnsmsg::Message> FakeAnswer(const dnsmsg::Message& request, const netip::IpAddr& ip,
                                            uint32_t ttl);
// An empty NOERROR answer to `request`, made here: its ID and first question, no answer, and the
// negative SOA with `soa_ttl` in the authority section.
std::shared_ptr<dnsmsg::Message> HandleMsgWithEmptyAnswer(const dnsmsg::Message& request, uint32_t soa_ttl);
// The same with another rcode (NXDOMAIN for an address of the fake range that is not handed out).
std::shared_ptr<dnsmsg::Message> NegativeAnswer(const dnsmsg::Message& request, uint16_t rcode,
                                                uint32_t soa_ttl);
// The answer of an rcode:// upstream: a copy of `request` (its sections echoed back) with QR set,
// AD clear and `rcode`.
std::shared_ptr<dnsmsg::Message> RcodeAnswer(const dnsmsg::Message& request, uint16_t rcode);
// The name of a fake address made the answer to a PTR question: one PTR record with `ttl`.
std::shared_ptr<dnsmsg::Message> PtrAnswer(const dnsmsg::Message& request, const dnsmsg::Name& target,
                                           uint32_t ttl);
// An answer made here from local data (hosts): the empty answer's header (AA set, AD clear) with
// these records in the answer and authority sections (NegativeSoa there when `answer` is empty).
std::shared_ptr<dnsmsg::Message> LocalAnswer(const dnsmsg::Message& request, std::vector<dnsmsg::RR> answer,
                                             std::vector<dnsmsg::RR> authority = {});
// The SERVFAIL the listener sends for a request that met an error.
dnsmsg::Message ServerFailureReply(const dnsmsg::Message& request);
// The listener's header-only reply (HeaderReplyFlags) to a request whose header was read.
dnsmsg::Message HeaderReply(const dnsmsg::Header& request, uint8_t opcode, uint16_t rcode);
// Adds the OPT record when the request had one and the reply has none.
void AddReplyOpt(const dnsmsg::Message& request, dnsmsg::Message& reply);
size_t UdpReplyLimit(const dnsmsg::Message& request);

// ---------------------------------------------------------------------------------------------
// The packed form, for a query of the common shape (dnsmsg::PlainQuery). Each writes the whole
// reply into `out` unless it says otherwise.

// A cached reply (ID 0, its own header, the query's question) made the reply to `query`: the ID
// and the header flags are put in.
void ShapeResolvedReply(const dnsmsg::PlainQuery& query, std::string& out);
// The fake answer to `query` (A or AAAA); the query's OPT record, if any, is echoed unchanged.
void WriteFakeAnswer(const dnsmsg::PlainQuery& query, const netip::IpAddr& ip, uint32_t ttl,
                     std::string& out);
void WriteEmptyAnswer(const dnsmsg::PlainQuery& query, uint32_t soa_ttl, std::string& out);
// Appends the OPT record to a reply without one when the query had one.
void AppendReplyOpt(const dnsmsg::PlainQuery& query, std::string& out);

}  // namespace ombrix::dns
