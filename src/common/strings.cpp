/*
 * Text helpers built around DecodeRune, which reads one UTF-8 code point and reports a malformed
 * byte as U+FFFD of length 1, so AppendQuoted, AppendJsonString and RuneCount treat each bad byte
 * on its own. The file also splits and joins host:port pairs and finds the nearest known name to a
 * misspelt word by edit distance.
 */
#include "common/strings.h"

#include <algorithm>
#include <cctype>

namespace ombrix {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points shown escaped although they are valid: controls, format characters, separators
// and spaces other than the ASCII blank, private use and non-characters.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  // 0x80 to 0xa0 are the C1 controls and the no-break space, 0xad the soft hyphen.
  if (r <= 0xa0 || r == 0xad) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
      (r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb))
    return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  // Matches the last two code points of every plane: U+FFFE, U+FFFF, U+1FFFE and so on.
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xf0000) return false;
  return r <= 0x10ffff;
}

void AppendHex(std::string& out, char32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xf]);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kBad{0xfffd, 1};
  if (s.empty()) return kBad;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  // The lead byte fixes the length and the range of the first continuation byte: 0xe0 and 0xf0
  // refuse overlong forms, 0xf4 keeps to U+10FFFF. Example: c3 a9 gives (0x03 << 6) | 0x29 = 0xe9,
  // size 2.
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    r = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    r = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return kBad;
  }
  // A truncated sequence reports only its first byte as bad, so the rest is read again on the next
  // call.
  if (s.size() < n) return kBad;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return kBad;
    r = (r << 6) | (b & 0x3f);
  }
  return {r, n};
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    // Runs of printable ASCII, the common case, are copied whole.
    size_t run = 0;
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7f && s[run] != '"' && s[run] != '\\') ++run;
    if (run > 0) {
      out.append(s.substr(0, run));
      s.remove_prefix(run);
      continue;
    }
    const auto [r, size] = DecodeRune(s);
    const auto b0 = static_cast<unsigned char>(s[0]);
    // Size 1 with U+FFFD marks a bad byte, since a real U+FFFD decodes with size 3; bad bytes are
    // shown as \xNN, e.g. \xff.
    if (r == 0xfffd && size == 1 && b0 >= 0x80) {
      out += "\\x";
      AppendHex(out, b0, 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(s.substr(0, size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7f) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(size);
  }
  out.push_back('"');
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Any colon marks an IPv6 literal, bracketed so its colons are not read as the port separator.
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out.push_back('[');
    out.append(host);
    out.push_back(']');
  } else {
    out.append(host);
  }
  out.push_back(':');
  out.append(port);
  return out;
}

Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) { return Error::Format("address {}: {}", hostport, why); };
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // In bracketed form ']' must sit just before the last colon: "[::1]:53" gives host "::1" and
    // port "53", "[::1]" fails for a missing port and "[::1]::53" for too many colons.
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    h = hostport.substr(1, end - 1);
    if (h.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (h.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (h.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  auto p = hostport.substr(colon + 1);
  if (p.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (p.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  host = std::string(h);
  port = std::string(p);
  return {};
}

bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  std::string h, p;
  // The Error overload is true on failure; this one returns true on success and fills only
  // non-null outputs.
  if (SplitHostPort(hostport, h, p)) return false;
  if (host) *host = std::move(h);
  if (port) *port = std::move(p);
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    const auto [r, size] = DecodeRune(s);
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (r == 0xfffd && size == 1 && b0 >= 0x80) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r < 0x20 || r == '<' || r == '>' || r == '&') {
      out += "\\u00";
      out.push_back(kHex[r >> 4]);
      out.push_back(kHex[r & 15]);
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  out.push_back('"');
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  // Levenshtein distance kept in one row: row[j] holds the distance between the first i bytes of a
  // and the first j of b, and diagonal the previous row's value at j - 1. Example: "cat" and "cut"
  // give 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string NearestName(std::string_view word, const std::vector<std::string_view>& candidates) {
  // One edit is allowed for words of four bytes or less, two for longer; best_distance starts one
  // past that, so only closer candidates are taken, the first on a tie.
  const size_t allowed = word.size() <= 4 ? 1 : 2;
  std::string_view best;
  size_t best_distance = allowed + 1;
  for (const auto c : candidates) {
    const size_t d = EditDistance(word, c);
    // A candidate that would be rewritten whole, such as a one-letter name at distance 1, is
    // refused. Example: "timout" finds "timeout" at distance 1; with none in range the result is
    // empty.
    if (d < best_distance && d < c.size()) {
      best = c;
      best_distance = d;
    }
  }
  return std::string(best);
}

}  // namespace ombrix
