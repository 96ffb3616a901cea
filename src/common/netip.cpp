/*
 * Parses text with hand-written IPv4 and IPv6 scanners into a 16-byte big-endian array, where IPv4
 * sits in the last four bytes behind twelve zeros and only bits_ tells the families apart.
 * Arithmetic and masking go through a 128-bit integer via ToU128 and FromU128, which keeps the
 * family. Prefixes keep their host bits; Masked, First, Last and Contains derive the network on
 * demand.
 */
#include "common/netip.h"

#include <fmt/format.h>

namespace ombrix::netip {

namespace {

Error AddrError(std::string_view text, std::string_view why) {
  return Error::Format("ParseAddr({:?}): {}", std::string(text), why);
}

// Dotted-quad IPv4 into out[0..3].
bool ParseV4(std::string_view s, uint8_t* out) {
  int field = 0;
  std::size_t i = 0;
  while (true) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      if (v > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // leading zeros read as octal elsewhere
    out[field++] = static_cast<uint8_t>(v);
    if (field == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes groups in order and records in ellipsis the byte offset of "::"; when fewer than 16 bytes
// were written, the bytes after that offset move to the end and the gap is zeroed. Example:
// "fd00::1" writes fd 00, sets ellipsis to 2, writes 00 01 (n = 4); a shift of 12 puts those at
// bytes 14 and 15.
bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  out = {};
  int ellipsis = -1;  // byte index where "::" stands
  int n = 0;          // bytes written
  std::size_t i = 0;
  // A leading "::" is handled apart because the loop expects a group before each colon; "::" alone
  // is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && HexValue(s[i]) >= 0) {
      v = v * 16 + static_cast<unsigned>(HexValue(s[i]));
      ++i;
      if (i - start > 4) return false;
    }
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      // A trailing dotted quad stands for the last 32 bits.
      if ((ellipsis < 0 && n != 12) || n > 12) return false;
      if (!ParseV4(s.substr(start), out.data() + n)) return false;
      n += 4;
      i = s.size();
      break;
    }
    if (n > 14) return false;
    out[n] = static_cast<uint8_t>(v >> 8);
    out[n + 1] = static_cast<uint8_t>(v);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing colon
    }
    if (n == 16) return false;
  }
  if (n < 16) {
    if (ellipsis < 0) return false;
    const int shift = 16 - n;
    for (int k = n - 1; k >= ellipsis; --k) out[k + shift] = out[k];
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

bool ParseBits(std::string_view s, int& bits) {
  // At most three decimal digits and no leading zero, so "/08" fails while "/0" passes; the caller
  // checks the upper bound.
  if (s.empty() || s.size() > 3) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  bits = v;
  return true;
}

}  // namespace

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return V4({a, b, c, d});
}

IpAddr IpAddr::V4(std::array<uint8_t, 4> bytes) {
  IpAddr ip;
  for (int i = 0; i < 4; ++i) ip.addr_[12 + i] = bytes[i];
  ip.bits_ = 32;
  return ip;
}

IpAddr IpAddr::V6(const std::array<uint8_t, 16>& bytes) {
  IpAddr ip;
  ip.addr_ = bytes;
  ip.bits_ = 128;
  return ip;
}

IpAddr IpAddr::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    std::array<uint8_t, 16> a{};
    for (int i = 0; i < 16; ++i) a[i] = bytes[i];
    return V6(a);
  }
  return {};
}

IpAddr IpAddr::FromU128(Uint128 value, bool is4) {
  IpAddr ip;
  // Byte 15 gets the lowest eight bits; for IPv4 the upper twelve bytes are then cleared, which
  // keeps only the low 32 bits.
  for (int i = 15; i >= 0; --i) {
    ip.addr_[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  if (is4) {
    for (int i = 0; i < 12; ++i) ip.addr_[i] = 0;
  }
  ip.bits_ = is4 ? 32 : 128;
  return ip;
}

Result<IpAddr> IpAddr::Parse(std::string_view text, std::string* zone) {
  if (text.empty()) return AddrError(text, "missing IPv6 address");
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b{};
    if (!ParseV4(text, b.data())) return AddrError(text, "unable to parse IP");
    return V4(b);
  }
  std::string_view body = text;
  std::size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    // The zone is everything after the first '%' and is returned apart from the address value.
    if (zone == nullptr) return AddrError(text, "unexpected IPv6 zone");
    if (pct + 1 == text.size()) return AddrError(text, "zone must be a non-empty string");
    *zone = std::string(text.substr(pct + 1));
    body = text.substr(0, pct);
  } else if (zone != nullptr) {
    zone->clear();
  }
  std::array<uint8_t, 16> b{};
  if (!ParseV6(body, b)) return AddrError(text, "unable to parse IP");
  return V6(b);
}

std::span<const uint8_t> IpAddr::Bytes() const {
  if (Is4()) return {addr_.data() + 12, 4};
  if (Is6()) return {addr_.data(), 16};
  return {};
}

std::array<uint8_t, 4> IpAddr::As4() const {
  return {addr_[12], addr_[13], addr_[14], addr_[15]};
}

Uint128 IpAddr::ToU128() const {
  Uint128 v = 0;
  for (uint8_t b : addr_) v = (v << 8) | b;
  return v;
}

std::optional<IpAddr> IpAddr::Add(Uint128 n) const {
  if (!IsValid()) return std::nullopt;
  const Uint128 v = ToU128();
  const Uint128 max = Is4() ? Uint128{0xFFFFFFFFu} : ~Uint128{0};
  if (n > max - v) return std::nullopt;
  return FromU128(v + n, Is4());
}

std::optional<IpAddr> IpAddr::Sub(Uint128 n) const {
  if (!IsValid()) return std::nullopt;
  const Uint128 v = ToU128();
  if (n > v) return std::nullopt;
  return FromU128(v - n, Is4());
}

std::string IpAddr::String() const {
  if (Is4()) {
    // Written by hand: every fake answer's log line has one.
    char buf[15];
    size_t n = 0;
    for (int i = 12; i < 16; ++i) {
      const unsigned v = addr_[i];
      // Hundreds and tens digits are written only when present, so 105 gives "105" and 7 gives
      // "7".
      if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
      buf[n++] = static_cast<char>('0' + v % 10);
      if (i != 15) buf[n++] = '.';
    }
    return std::string(buf, n);
  }
  if (!Is6()) return "invalid IP";
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && addr_[i] == 0;
  if (mapped && addr_[10] == 0xFF && addr_[11] == 0xFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", addr_[12], addr_[13], addr_[14], addr_[15]);
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((addr_[2 * i] << 8) | addr_[2 * i + 1]);
  // The longest run of two or more zero groups is written as "::" (the first such run on a tie).
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  // A colon goes before each group unless the text so far ends in "::". Example: groups fd00, six
  // zeros, 1 give best = 1, best_len = 6 and "fd00::1".
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
  // Comparing the bit length first puts invalid (0) before IPv4 (32) before IPv6 (128); within a
  // family big-endian bytes compare in numeric order.
  if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
  return a.addr_ <=> b.addr_;
}

IpPrefix::IpPrefix(IpAddr addr, int bits) {
  if (addr.IsValid() && bits >= 0 && bits <= addr.BitLen()) {
    addr_ = addr;
    bits_ = bits;
  }
}

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  const std::string quoted = fmt::format("{:?}", std::string(text));
  // The last '/' splits address from length; a zoned IPv6 address fails since IpAddr::Parse gets
  // no zone string.
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Error::Format("ParsePrefix({}): no '/'", quoted);
  std::string_view addr_text = text.substr(0, slash);
  auto addr = IpAddr::Parse(addr_text);
  if (!addr) return Error::Format("ParsePrefix({}): {}", quoted, addr.error().Text());
  int bits = 0;
  std::string_view bits_text = text.substr(slash + 1);
  if (!ParseBits(bits_text, bits)) {
    return Error::Format("ParsePrefix({}): bad bits after slash: {:?}", quoted, std::string(bits_text));
  }
  if (bits > addr->BitLen()) return Error::Format("ParsePrefix({}): prefix length out of range", quoted);
  return IpPrefix(*addr, bits);
}

IpPrefix IpPrefix::Masked() const {
  if (!IsValid()) return {};
  const int width = addr_.BitLen();
  const int host = width - bits_;
  Uint128 v = addr_.ToU128();
  if (host >= 128) {
    v = 0;
  } else if (host > 0) {
    v &= ~((Uint128{1} << host) - 1);
  }
  return IpPrefix(IpAddr::FromU128(v, addr_.Is4()), bits_);
}

IpAddr IpPrefix::Last() const {
  if (!IsValid()) return {};
  const int host = addr_.BitLen() - bits_;
  Uint128 v = addr_.ToU128();
  if (host >= 128) {
    v = ~Uint128{0};
  } else if (host > 0) {
    v |= (Uint128{1} << host) - 1;
  }
  return IpAddr::FromU128(v, addr_.Is4());
}

bool IpPrefix::Contains(const IpAddr& ip) const {
  if (!IsValid() || ip.BitLen() != addr_.BitLen()) return false;
  return IpPrefix(ip, bits_).Masked().addr_ == Masked().addr_;
}

std::string IpPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

}  // namespace ombrix::netip
