// The common shape of a query read straight from its datagram, without decoding it into a Message:
// one question with an uncompressed name, no answer or authority records, and at most an OPT
// record without options. Replies to such queries can be written from packed templates.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrix::dnsmsg {

struct PlainQuery {
  uint16_t id = 0;
  uint16_t flags = 0;         // as on the wire
  std::string_view name;      // wire form, root label included
  std::string_view question;  // name, type and class as on the wire
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  std::string_view opt;  // the OPT record's bytes, empty when there is none
  uint16_t udp_size = 0;
  bool do_bit = false;
};

// Reads `wire` when it is a QUERY (opcode 0, QR clear) of exactly that shape; nothing otherwise.
// Whatever it accepts decodes to the same request through Message::Unpack.
std::optional<PlainQuery> ReadPlainQuery(std::string_view wire);

}  // namespace ombrix::dnsmsg
