/*
 * Checks domain patterns against the wildcard syntax and splits them into lower-cased labels. The
 * lookup path calls ValidAndSplit with buffers the caller reuses. ValidAndSplitDomain copies the
 * labels into owned strings.
 */
#include "domain/domain_trie.h"

#include "domain/unicode.h"

namespace ombrix::domain {

namespace detail {

const Error& InvalidDomain() {
  static const Error kErr = Error::New("invalid domain");
  return kErr;
}

bool ValidAndSplit(std::string_view domain, std::string& lowered, std::vector<std::string_view>& labels) {
  labels.clear();
  if (!domain.empty()) {
    // A trailing dot is a fully qualified name; callers strip it before asking.
    if (domain.back() == '.') return false;
    // An empty domain skips these checks and is rejected below as one empty label.
    if (IsSpace(DecodeRune(domain).rune) || IsSpace(DecodeLastRune(domain).rune)) {
      return false;
    }
  }
  // The labels are views into `lowered`, valid only while the caller leaves that string unchanged.
  lowered = domain::ToLower(domain);
  std::string_view text = lowered;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      labels.push_back(text.substr(start));
      break;
    }
    labels.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  if (labels.size() == 1 && labels[0].empty()) return false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string_view label = labels[i];
    // Only the first label may be empty: that is the dot wildcard.
    if (i > 0 && label.empty()) return false;
    // "+" must be the whole first label of a name with two or more labels: "+.a.com" passes, while
    // "+", "a.+.com" and "x+.com" fail.
    if (label.find('+') != std::string_view::npos &&
        (label != kComplexWildcard || i != 0 || labels.size() < 2)) {
      return false;
    }
    // "*" must be a whole label but may stand anywhere: "a.*.com" passes, "a*.com" fails.
    if (label.find('*') != std::string_view::npos && label != kWildcard) return false;
  }
  return true;
}

}  // namespace detail

const Error& err_invalid_domain = detail::InvalidDomain();

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  std::string lowered;
  std::vector<std::string_view> labels;
  if (!detail::ValidAndSplit(domain, lowered, labels)) return std::nullopt;
  return std::vector<std::string>(labels.begin(), labels.end());
}

}  // namespace ombrix::domain
