/*
 * Implements the UTF-8 helpers declared in the header: encoding a code point, decoding the last
 * code point of a string, lower-casing through a sorted range table, and testing for white space.
 * ToLower walks the text forward with DecodeRune and ToLowerReversed walks it backward with
 * DecodeLastRune. Both pass each code point through ToLowerRune and re-encode it with AppendRune.
 */
#include "domain/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace ombrix::domain {

namespace {

// One run of code points that share a lower-case offset: r in [first, last] maps to r + delta. A
// stride of 1 covers every point; a stride of 2 covers those an even distance from first.
struct LowerRange {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint8_t stride;  // 2: only every other code point from `first` has a lower form
};

// Must be sorted by first with non-overlapping ranges, because ToLowerRune binary-searches it.
constexpr LowerRange kLower[] = {
#include "domain/unicode_tables.inc"
};

// Continuation bytes have the pattern 10xxxxxx, e.g. 0xA9 & 0xC0 == 0x80.
constexpr bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

DecodedRune DecodeLastRune(std::string_view s) {
  const std::size_t n = s.size();
  // A sequence is at most 4 bytes: find its lead byte, then check it decodes to exactly the tail.
  std::size_t start = n - 1;
  // The scan never passes index n-4, e.g. n=6 gives limit 2, so at most four bytes form the
  // candidate.
  const std::size_t limit = n >= 4 ? n - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune r = DecodeRune(s.substr(start));
  // If the bytes from start do not decode to a sequence ending exactly at n, only the last byte is
  // consumed.
  if (start + r.size != n) return {kReplacementChar, 1};
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // The comparator finds the first range starting above r, so the range before it is the only one
  // that can hold r.
  auto it = std::upper_bound(std::begin(kLower), std::end(kLower), r,
                             [](char32_t v, const LowerRange& lr) { return v < lr.first; });
  if (it == std::begin(kLower)) return r;
  const LowerRange& lr = *std::prev(it);
  // Points past last, or an odd distance into a stride-2 range, have no lower form here.
  if (r > lr.last || (r - lr.first) % lr.stride != 0) return r;
  // delta may be negative, so the sum is done in int32_t.
  return static_cast<char32_t>(static_cast<int32_t>(r) + lr.delta);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 through U+200A are eleven more spaces.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (IsAscii(s)) {
    for (char c : s) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    return out;
  }
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    AppendRune(out, ToLowerRune(d.rune));
    i += d.size;
  }
  return out;
}

std::string ToLowerReversed(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The loop guard keeps DecodeLastRune off empty input. Each rune is removed as a suffix, so "Ab"
  // yields "ba".
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    AppendRune(out, ToLowerRune(d.rune));
    s.remove_suffix(d.size);
  }
  return out;
}

}  // namespace ombrix::domain
