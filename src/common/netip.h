// IP address and prefix values (IPv4 and IPv6) with 128-bit arithmetic, for fake-address
// ranges and client-subnet options. Parsing is strict: dotted-quad IPv4 without leading
// zeros, RFC 4291 IPv6 text (with "::" and a trailing dotted quad), decimal prefix lengths.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ombrix::netip {

using Uint128 = unsigned __int128;

class IpAddr {
 public:
  IpAddr() = default;  // the invalid address (neither IPv4 nor IPv6)

  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr V4(std::array<uint8_t, 4> bytes);
  static IpAddr V6(const std::array<uint8_t, 16>& bytes);
  // 4 bytes give IPv4, 16 bytes IPv6; any other length gives the invalid address.
  static IpAddr FromBytes(std::span<const uint8_t> bytes);
  // The address of the family with the given numeric value (its low 32 bits for IPv4).
  static IpAddr FromU128(Uint128 value, bool is4);

  // Parses an IPv4 or IPv6 address. An IPv6 zone ("%eth0") is accepted only when `zone`
  // is given, and is stored there.
  static Result<IpAddr> Parse(std::string_view text, std::string* zone = nullptr);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  // 32, 128, or 0 for the invalid address.
  int BitLen() const { return bits_; }
  // The bytes in network order: 4 for IPv4, 16 for IPv6, none when invalid.
  std::span<const uint8_t> Bytes() const;
  std::array<uint8_t, 4> As4() const;                            // requires Is4()
  const std::array<uint8_t, 16>& As16() const { return addr_; }  // IPv4 as 12 zero bytes + 4
  Uint128 ToU128() const;

  // The address plus n within its family; nothing when the sum passes the family's highest address.
  std::optional<IpAddr> Add(Uint128 n) const;
  // The address minus n; nothing below the family's lowest address.
  std::optional<IpAddr> Sub(Uint128 n) const;

  // "198.18.0.4"; IPv6 in RFC 5952 form ("fd00::1", "::ffff:1.2.3.4"); "invalid IP" when invalid.
  std::string String() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  // Invalid < IPv4 < IPv6, then numeric order.
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b);

 private:
  std::array<uint8_t, 16> addr_{};
  uint8_t bits_ = 0;
};

class IpPrefix {
 public:
  IpPrefix() = default;  // the invalid prefix
  // Requires a valid address and 0 <= bits <= its bit length; otherwise the invalid prefix.
  IpPrefix(IpAddr addr, int bits);

  // "address/length"; host bits may be set and are kept.
  static Result<IpPrefix> Parse(std::string_view text);

  bool IsValid() const { return addr_.IsValid(); }
  IpAddr Addr() const { return addr_; }
  int Bits() const { return bits_; }
  // The prefix with its host bits cleared.
  IpPrefix Masked() const;
  // The network address (host bits cleared) and the last address (host bits set).
  IpAddr First() const { return Masked().addr_; }
  IpAddr Last() const;
  bool Contains(const IpAddr& ip) const;
  // As configured: "198.18.0.1/16".
  std::string String() const;

  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;

 private:
  IpAddr addr_;
  int bits_ = 0;
};

}  // namespace ombrix::netip

template <>
struct std::hash<ombrix::netip::IpAddr> {
  std::size_t operator()(const ombrix::netip::IpAddr& ip) const noexcept {
    const ombrix::netip::Uint128 v = ip.ToU128();
    const auto lo = static_cast<uint64_t>(v);
    const auto hi = static_cast<uint64_t>(v >> 64);
    return std::hash<uint64_t>{}(lo ^ (hi * 0x9E3779B97F4A7C15ULL) ^ static_cast<uint64_t>(ip.BitLen()));
  }
};
