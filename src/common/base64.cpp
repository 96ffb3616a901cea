/*
 * Encodes bytes three at a time into four alphabet characters, with one routine serving both the
 * standard alphabet with '=' padding and the URL-safe one without.
 */
#include "common/base64.h"

namespace ombrix {

namespace {

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Capacity for the padded length: 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 | static_cast<unsigned char>(data[i + 2]);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // A tail of 1 or 2 bytes is filled with zero bits: one byte gives 2 characters and two give 3,
  // then 2 or 1 '=' when padding. Example: "M" becomes "TQ==" in the standard form and "TQ" in the
  // URL-safe one.
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  unsigned v = static_cast<unsigned char>(data[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
  out.push_back(alphabet[v >> 18 & 63]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
  if (pad) out.append(3 - rest, '=');
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  return Encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string Base64UrlEncode(std::string_view data) {
  return Encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

}  // namespace ombrix
