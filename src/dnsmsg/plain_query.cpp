#include "dnsmsg/plain_query.h"

#include "dnsmsg/message.h"

namespace ombrix::dnsmsg {

namespace {

uint16_t U16At(std::string_view w, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(w[i]) << 8 | static_cast<uint8_t>(w[i + 1]));
}

constexpr size_t kOptLen = 11;  // root owner, type, class, TTL, zero RDATA length

}  // namespace

std::optional<PlainQuery> ReadPlainQuery(std::string_view wire) {
  if (wire.size() < kHeaderLen) return std::nullopt;
  PlainQuery q;
  q.id = U16At(wire, 0);
  q.flags = U16At(wire, 2);
  // QR clear and opcode QUERY; NOTIFY and the rest take the full path.
  if ((q.flags & (kFlagQR | kOpcodeMask)) != 0) return std::nullopt;
  if (U16At(wire, 4) != 1 || U16At(wire, 6) != 0 || U16At(wire, 8) != 0) return std::nullopt;
  const uint16_t arcount = U16At(wire, 10);
  if (arcount > 1) return std::nullopt;

  size_t pos = kHeaderLen;
  for (;;) {
    if (pos >= wire.size()) return std::nullopt;
    const auto len = static_cast<uint8_t>(wire[pos]);
    if (len == 0) break;
    // Compression pointers and reserved label types are left to the full decoder.
    if (len > 63 || pos + 1 + len >= wire.size()) return std::nullopt;
    pos += 1 + len;
  }
  ++pos;
  if (pos - kHeaderLen > 255 || pos + 4 > wire.size()) return std::nullopt;
  q.name = wire.substr(kHeaderLen, pos - kHeaderLen);
  q.qtype = U16At(wire, pos);
  q.qclass = U16At(wire, pos + 2);
  q.question = wire.substr(kHeaderLen, pos + 4 - kHeaderLen);
  pos += 4;

  if (arcount == 1) {
    if (wire.size() - pos < kOptLen) return std::nullopt;
    if (wire[pos] != 0 || U16At(wire, pos + 1) != kTypeOPT || U16At(wire, pos + 9) != 0) return std::nullopt;
    q.opt = wire.substr(pos, kOptLen);
    q.udp_size = U16At(wire, pos + 3);
    q.do_bit = (static_cast<uint8_t>(wire[pos + 7]) & 0x80u) != 0;
  }
  // Bytes after the last record are ignored, as the decoder ignores them.
  return q;
}

}  // namespace ombrix::dnsmsg
