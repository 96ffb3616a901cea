// Values of SVCB/HTTPS service parameters, read from the raw bytes that Unpack keeps per key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ombrix::dnsmsg {

enum SvcParamKey : uint16_t {
  kSvcMandatory = 0,
  kSvcAlpn = 1,
  kSvcNoDefaultAlpn = 2,
  kSvcPort = 3,
  kSvcIPv4Hint = 4,
  kSvcECH = 5,
  kSvcIPv6Hint = 6,
};

// alpn: the protocol identifiers ("h2", "h3", ...).
Result<std::vector<std::string>> ParseAlpn(std::string_view value);
// port: one 16-bit number.
Result<uint16_t> ParsePort(std::string_view value);
// ipv4hint / ipv6hint: addresses as bytes.
Result<std::vector<std::array<uint8_t, 4>>> ParseIPv4Hint(std::string_view value);
Result<std::vector<std::array<uint8_t, 16>>> ParseIPv6Hint(std::string_view value);

// ech: the public_name of the first configuration of version 0xfe0d in an ECHConfigList; nothing when
// the list is malformed or holds no such configuration.
std::optional<std::string> EchPublicName(std::string_view ech_config_list);

}  // namespace ombrix::dnsmsg
