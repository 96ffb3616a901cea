/*
 * Decodes the dns= parameter of a GET target, unpadded base64url, into a DNS message.
 */
#include "support/doh_query.h"

#include <cstdint>

namespace ombrix::testing {

dnsmsg::Message DnsQueryOf(const std::string& target) {
  dnsmsg::Message m;
  const size_t at = target.find("dns=");
  if (at == std::string::npos) return m;
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string wire;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = at + 4; i < target.size() && target[i] != '&'; ++i) {
    const size_t v = kAlphabet.find(target[i]);
    if (v == std::string::npos) return m;
    // Six bits go in per character and a byte comes out once eight are held: "AAE" gives 0x00
    // 0x01, two bits left over and dropped.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      wire += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (dnsmsg::Message::Unpack(wire, m)) return dnsmsg::Message();
  return m;
}

}  // namespace ombrix::testing
