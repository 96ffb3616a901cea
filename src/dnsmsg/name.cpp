// Names between wire form and presentation form, with the zone-file escapes.
#include <cstring>

#include "dnsmsg/message.h"

namespace ombrix::dnsmsg {

namespace {

// Counts bytes of one label in wire form, not counting its length byte. Escapes are decoded before
// the count is taken.
constexpr size_t kMaxLabel = 63;
// Limits the whole wire form, which includes every length byte and the final root byte.
constexpr size_t kMaxName = 255;

// These characters are written as a backslash followed by the character itself, so that a dot
// inside a label stays apart from a label separator.
bool NeedsBackslash(uint8_t c) {
  switch (c) {
    case '.':
    case ' ':
    case '\'':
    case '@':
    case ';':
    case '(':
    case ')':
    case '"':
    case '\\':
      return true;
    default:
      return false;
  }
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Folds only ASCII A to Z. Other bytes, length bytes among them, are compared exactly.
uint8_t Lower(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}

// Appends the presentation form of the labels of `wire`, each followed by a dot.
void AppendLabels(std::string_view wire, std::string& out) {
  size_t i = 0;
  const size_t n = wire.size();
  while (i < n) {
    const size_t len = static_cast<uint8_t>(wire[i]);
    // A zero length ends the name. A label that would run past the end of `wire` also ends the
    // output quietly, with no error, and the labels before it are kept.
    if (len == 0 || i + 1 + len > n) break;
    // Nearly every label is plain: copied whole.
    bool plain = true;
    for (size_t j = i + 1; j <= i + len && plain; ++j) {
      const auto c = static_cast<uint8_t>(wire[j]);
      plain = c >= 0x21 && c <= 0x7e && !NeedsBackslash(c);
    }
    // The fast path copies the label with one append instead of checking each byte a second time.
    if (plain) {
      out.append(wire.substr(i + 1, len));
      out.push_back('.');
      i += 1 + len;
      continue;
    }
    for (size_t j = i + 1; j <= i + len; ++j) {
      const auto c = static_cast<uint8_t>(wire[j]);
      if (NeedsBackslash(c)) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x21 || c > 0x7e) {
        // Bytes outside printable ASCII become \DDD in decimal, always three digits: byte 7
        // becomes "\007", and byte 200 becomes "\200".
        out.push_back('\\');
        out.push_back(static_cast<char>('0' + c / 100));
        out.push_back(static_cast<char>('0' + c / 10 % 10));
        out.push_back(static_cast<char>('0' + c % 10));
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('.');
    i += 1 + len;
  }
}

}  // namespace

Result<Name> Name::FromText(std::string_view text) {
  // An empty string and "." both give the root, a wire form of one zero byte.
  if (text.empty() || text == ".") return Name();
  std::string wire;
  wire.reserve(text.size() + 2);
  size_t label_start = 0;  // index of the current label's length byte
  // This is a placeholder length byte for the first label. It is filled in once the label's end is
  // known.
  wire.push_back('\0');
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      const size_t len = wire.size() - label_start - 1;
      // This catches "a..b" and a leading dot such as ".com", where a dot comes straight after a
      // placeholder.
      if (len == 0) return Error::New("dns: empty label in domain name");
      wire[label_start] = static_cast<char>(len);
      label_start = wire.size();
      wire.push_back('\0');
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return Error::New("dns: bad escape in domain name");
      if (IsDigit(text[i + 1])) {
        if (i + 3 >= text.size() || !IsDigit(text[i + 2]) || !IsDigit(text[i + 3])) {
          return Error::New("dns: bad escape in domain name");
        }
        const int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        // Three digits can reach 999, so values above one byte are refused: "\256" fails and
        // "\255" passes.
        if (v > 255) return Error::New("dns: bad escape in domain name");
        c = static_cast<char>(v);
        i += 3;
      } else {
        // Any other escaped character is taken as it stands, so "a\.b" makes one 3-byte label that
        // contains a dot.
        c = text[++i];
      }
    }
    wire.push_back(c);
    if (wire.size() - label_start - 1 > kMaxLabel) return Error::New("dns: label too long");
    // The +1 keeps room for the root byte still to come.
    if (wire.size() + 1 > kMaxName) return Error::New("dns: domain name too long");
  }
  const size_t len = wire.size() - label_start - 1;
  if (len == 0) {
    // For "com." the last dot left an empty placeholder. Dropping it and adding the root gives
    // \3com\0, the same 5 bytes as for "com".
    wire.pop_back();  // the text ended with a dot: that length byte becomes the root
  } else {
    wire[label_start] = static_cast<char>(len);
  }
  wire.push_back('\0');
  if (wire.size() > kMaxName) return Error::New("dns: domain name too long");
  return FromWire(std::move(wire));
}

// AppendLabels writes nothing for the root, so "." must be returned here.
std::string Name::ToText() const {
  if (IsRoot()) return ".";
  std::string out;
  out.reserve(wire_.size() + 4);
  AppendLabels(wire_, out);
  return out;
}

std::string Name::ToDomain() const {
  std::string out;
  out.reserve(wire_.size() + 4);
  AppendLabels(wire_, out);
  // The trailing dot is removed, so the root comes out empty and "example.com." becomes
  // "example.com".
  if (!out.empty()) out.pop_back();
  return out;
}

bool Name::EqualFold(const Name& other) const {
  // Names of different lengths can't match. Equal lengths mean the length bytes line up, since
  // those bytes are below 'A' and are compared as they are.
  if (wire_.size() != other.wire_.size()) return false;
  for (size_t i = 0; i < wire_.size(); ++i) {
    if (Lower(static_cast<uint8_t>(wire_[i])) != Lower(static_cast<uint8_t>(other.wire_[i]))) return false;
  }
  return true;
}

std::string Question::ToText() const {
  std::string out;
  out.reserve(name.Wire().size() + 16);
  AppendQuestionText(name.Wire(), qtype, qclass, out);
  return out;
}

void AppendQuestionText(std::string_view name_wire, uint16_t qtype, uint16_t qclass, std::string& out) {
  out.push_back(';');
  // An empty or root-only name both print as "." For example, example.com with IN and A gives
  // ";example.com.\tIN\t A".
  if (name_wire.size() <= 1) {
    out.push_back('.');
  } else {
    AppendLabels(name_wire, out);
  }
  out.push_back('\t');
  out += ClassToString(qclass);
  out += "\t ";
  out += TypeToString(qtype);
}

std::string WireToDomain(std::string_view name_wire) {
  std::string out;
  out.reserve(name_wire.size() + 4);
  AppendLabels(name_wire, out);
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace ombrix::dnsmsg
