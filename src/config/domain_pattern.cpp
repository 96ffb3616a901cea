/*
 * Checks a user-written domain pattern in stages. It runs cheap text tests first (empty, URL,
 * overall length, final dot), then the domain trie's own split, then per-label length and byte
 * tests. When the trie refuses the pattern, the text is split on dots a second time only to work
 * out which rule was broken, for the message. Wildcard labels skip the length and byte tests.
 */
#include "config/domain_pattern.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/strings.h"
#include "domain/domain_trie.h"

namespace ombrix::config {

namespace {

// A name longer than this cannot be asked in DNS (RFC 1035: 255 octets on the wire).
constexpr size_t kMaxNameLength = 253;
// A label longer than this many bytes is refused; wildcard labels are not measured.
constexpr size_t kMaxLabelLength = 63;

Error Invalid(const std::string& pattern, const std::string& why) {
  return Error::Format("invalid domain {}: {}", Quote(pattern), why);
}

constexpr const char* kWildcardNote =
    "\"*\" stands for exactly one whole label (*.example.com); \"+.example.com\" covers example.com and "
    "every name under it";

// Letters, digits, "-" and "_" (service names such as _dmarc), and any non-ASCII byte (names in
// Unicode are matched as written).
bool HostNameByte(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

}  // namespace

Error CheckDomainPattern(const std::string& pattern) {
  if (pattern.empty()) return Invalid(pattern, "it is empty");
  if (pattern.find("://") != std::string::npos) {
    return Error::WithNote(Invalid(pattern, "it is a URL, not a domain"),
                           "write the host name alone, such as example.com");
  }
  if (pattern.size() > kMaxNameLength) {
    return Invalid(pattern, fmt::format("it is longer than {} characters", kMaxNameLength));
  }
  if (pattern.back() == '.') {
    return Error::WithNote(Invalid(pattern, "it ends with a dot"), "leave out the final dot");
  }
  const auto labels = domain::ValidAndSplitDomain(pattern);
  if (!labels) {
    // Which rule it breaks, for the message: the trie only says that it does.
    std::vector<std::string_view> parts;
    // Splits on every dot and keeps empty parts: "a..b" gives "a", "", "b", and a leading dot
    // gives an empty first part.
    for (size_t start = 0;;) {
      const size_t dot = pattern.find('.', start);
      parts.push_back(std::string_view(pattern).substr(start, dot == std::string::npos ? dot : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Starts at 1 because an empty first label, as in ".example.com", is left to the trie's rules.
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].empty()) return Invalid(pattern, "it has an empty label");
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].find('*') != std::string_view::npos && parts[i] != "*")
        return Error::WithNote(Invalid(pattern, "a \"*\" must be a whole label"), kWildcardNote);
      // "+.example.com" passes. "+" alone fails for having a single part, and "a.+.com" fails
      // because "+" stands at index 1.
      if (parts[i].find('+') != std::string_view::npos && (parts[i] != "+" || i != 0 || parts.size() < 2)) {
        return Error::WithNote(
            Invalid(pattern, "a \"+\" may only stand as the first label, followed by a dot"), kWildcardNote);
      }
    }
    // None of the rules above matched, so the trie's refusal is put down to white space at either
    // end.
    return Invalid(pattern, "it begins or ends with white space");
  }
  for (size_t i = 0; i < labels->size(); ++i) {
    const std::string& label = (*labels)[i];
    // The first label may be empty, "*" or "+"; in any later position only "*" skips the tests
    // below.
    if (i == 0 && (label.empty() || label == "*" || label == "+")) continue;  // the wildcards
    if (label == "*") continue;
    if (label.size() > kMaxLabelLength) {
      return Invalid(pattern,
                     fmt::format("the label {} is longer than {} characters", Quote(label), kMaxLabelLength));
    }
    for (const char c : label) {
      // Each byte is compared unsigned, so UTF-8 bytes (0x80 and up) pass. A space or "!" inside a
      // label is refused here.
      if (!HostNameByte(static_cast<unsigned char>(c))) {
        return Invalid(pattern, fmt::format("a host name cannot hold {}", Quote(std::string(1, c))));
      }
    }
  }
  return {};
}

}  // namespace ombrix::config
