/*
 * Decodes SVCB and HTTPS parameter values (alpn, port, and IPv4 and IPv6 hints) and pulls the
 * public name out of an ECH config list. Every parser reads through Cursor, a bounds-checked
 * position in a borrowed byte view. Whenever a read doesn't fit, parsing stops with a "dns: "
 * error, or with nothing in the ECH case. Results are copied into owned strings and arrays.
 */
#include "dnsmsg/svcb.h"

#include <cstring>

namespace ombrix::dnsmsg {

namespace {

// Only config entries carrying this version have their contents parsed. Entries with any other
// version are skipped.
constexpr uint16_t kEchVersion = 0xfe0d;

// A cursor over bytes from outside; every read says whether it fitted.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool Empty() const { return pos_ == s_.size(); }
  size_t Left() const { return s_.size() - pos_; }
  bool U8(size_t& v) {
    if (Left() < 1) return false;
    v = static_cast<uint8_t>(s_[pos_++]);
    return true;
  }
  bool U16(size_t& v) {
    if (Left() < 2) return false;
    v = static_cast<size_t>(static_cast<uint8_t>(s_[pos_])) << 8 | static_cast<uint8_t>(s_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  // Gives back a subview of the same bytes, so `out` stays valid only while the source does.
  bool Take(size_t n, std::string_view& out) {
    if (Left() < n) return false;
    out = s_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

template <size_t N>
Result<std::vector<std::array<uint8_t, N>>> ParseHints(std::string_view value) {
  // The value must be a non-empty whole number of addresses. For N=4, 8 bytes give two addresses,
  // while 6 bytes or 0 bytes fail.
  if (value.empty() || value.size() % N != 0) return Error::New("dns: bad address hint");
  std::vector<std::array<uint8_t, N>> out(value.size() / N);
  std::memcpy(out.data(), value.data(), value.size());
  return out;
}

// The public name of one ECHConfigContents, or nothing when it is malformed.
std::optional<std::string> PublicName(std::string_view contents) {
  Cursor c(contents);
  size_t config_id, kem_id, key_len, suites_len, max_name_len, name_len, ext_len;
  std::string_view key, suites, name, ext;
  // The fields are read in order. Parsing fails on an empty key, on a suite list that isn't a
  // positive multiple of 4 bytes, on an empty name, and on any bytes left over at the end.
  if (!c.U8(config_id) || !c.U16(kem_id) || !c.U16(key_len) || key_len == 0 || !c.Take(key_len, key) ||
      !c.U16(suites_len) || suites_len < 4 || suites_len % 4 != 0 || !c.Take(suites_len, suites) ||
      !c.U8(max_name_len) || !c.U8(name_len) || name_len == 0 || !c.Take(name_len, name) || !c.U16(ext_len) ||
      !c.Take(ext_len, ext) || !c.Empty()) {
    return std::nullopt;
  }
  return std::string(name);
}

}  // namespace

// The value is a run of length-prefixed ids. An empty value gives an empty list, while a zero
// length or an id running past the end fails the whole value.
Result<std::vector<std::string>> ParseAlpn(std::string_view value) {
  std::vector<std::string> out;
  Cursor c(value);
  while (!c.Empty()) {
    size_t n;
    std::string_view id;
    if (!c.U8(n) || n == 0 || !c.Take(n, id)) return Error::New("dns: bad alpn value");
    out.emplace_back(id);
  }
  return out;
}

Result<uint16_t> ParsePort(std::string_view value) {
  Cursor c(value);
  size_t port;
  // The value must be exactly two bytes. Three bytes fail on the check that the cursor is empty.
  if (!c.U16(port) || !c.Empty()) return Error::New("dns: bad port value");
  return static_cast<uint16_t>(port);
}

Result<std::vector<std::array<uint8_t, 4>>> ParseIPv4Hint(std::string_view value) {
  return ParseHints<4>(value);
}

Result<std::vector<std::array<uint8_t, 16>>> ParseIPv6Hint(std::string_view value) {
  return ParseHints<16>(value);
}

std::optional<std::string> EchPublicName(std::string_view ech_config_list) {
  Cursor list(ech_config_list);
  size_t total;
  // The outer length must cover exactly the rest of the input, neither more nor less.
  if (!list.U16(total) || total != list.Left()) return std::nullopt;
  while (!list.Empty()) {
    size_t version, len;
    std::string_view body;
    if (!list.U16(version) || !list.U16(len) || !list.Take(len, body)) return std::nullopt;
    if (version != kEchVersion) continue;
    // The first entry with the matching version decides the result. If its contents are malformed,
    // the answer is nothing and later entries are not tried.
    return PublicName(body);
  }
  return std::nullopt;
}

}  // namespace ombrix::dnsmsg
