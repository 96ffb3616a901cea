// The EDNS0 client-subnet option (RFC 7871) and how it is put into a message.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "dnsmsg/message.h"

namespace ombrix::dnsmsg {

struct Edns0Subnet {
  uint16_t family = 1;  // 1 IPv4, 2 IPv6
  uint8_t source_netmask = 0;
  uint8_t source_scope = 0;
  std::array<uint8_t, 16> address{};  // IPv4 in the first 4 bytes

  // The option data as RFC 7871 wants it on the wire: only the octets the source prefix covers, with
  // the bits beyond the prefix zeroed. Fails for a family other than 1 or 2 or a prefix longer than it.
  Result<std::string> Pack() const;
  static Result<Edns0Subnet> Unpack(std::string_view data);
  // The option (code 8) carrying Pack().
  Result<rdata::EdnsOption> ToOption() const;

  friend bool operator==(const Edns0Subnet&, const Edns0Subnet&) = default;
};

// Puts `subnet` into the first OPT record of the message (appending an OPT record with payload size 0
// when there is none). A client-subnet option already there is kept unless `override`, else rewritten
// in place; a new one goes after the other options. Returns whether the message was changed; an invalid
// subnet changes nothing.
bool SetEdns0Subnet(Message& m, const Edns0Subnet& subnet, bool override);

}  // namespace ombrix::dnsmsg
