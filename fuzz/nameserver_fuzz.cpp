// Nameserver address texts come from users, configuration files and the control API: reading any
// text must neither crash nor produce a record that breaks the rules the resolver relies on.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"
#include "config/nameserver.h"

namespace {

// The path of a URL text as its author wrote it, found without the reader under test: after the
// fragment and the query are cut off, what follows "scheme://authority" (or "//authority"). None
// when the text has no authority.
std::optional<std::string_view> PathAsWritten(std::string_view text) {
  text = text.substr(0, text.find('#'));
  text = text.substr(0, text.find('?'));
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = text.substr(0, colon);
    const bool is_scheme =
        std::isalpha(static_cast<unsigned char>(scheme[0])) &&
        std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (is_scheme) text = text.substr(colon + 1);
  }
  if (!text.starts_with("//")) return std::nullopt;
  text = text.substr(2);
  const size_t slash = text.find('/');
  return slash == std::string_view::npos ? std::string_view() : text.substr(slash);
}

// Whether a path is written in characters a URL path may carry as they are (RFC 3986 pchar and
// "/"), every "%" starting an escape: then it must go out unchanged.
bool IsEscapedPath(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '%') {
      if (p.size() - i < 3 || !std::isxdigit(static_cast<unsigned char>(p[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(p[i + 2])))
        return false;
      i += 2;
      continue;
    }
    if (std::isalnum(c) ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A list of texts, one per line, so that duplicate removal and positions are exercised too.
  std::vector<std::string> list;
  size_t start = 0;
  while (start <= text.size() && list.size() < 16) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    list.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto servers = ombrix::config::ParseNameServer(list);
  if (servers.ok()) {
    if (servers->size() > list.size()) std::abort();
    for (size_t i = 0; i < servers->size(); ++i) {
      const auto& ns = (*servers)[i];
      if (ns.net != "rcode" && ns.addr.empty()) std::abort();
      for (size_t j = 0; j < i; ++j) {
        if ((*servers)[j].net == ns.net && (*servers)[j].addr == ns.addr) std::abort();
      }
    }
  }
  // Whatever the reader accepts, its own text form must read back to the same parts.
  auto u = ombrix::ParseUrl(text);
  if (u.ok() && u->opaque.empty()) {
    auto again = ombrix::ParseUrl(u->String());
    if (!again.ok()) std::abort();
    if (again->scheme != u->scheme || again->host != u->host || again->path != u->path ||
        again->fragment != u->fragment || again->username != u->username || again->password != u->password)
      std::abort();
    // With a scheme or a host in front, the path goes out exactly as it came in (the request line
    // of DNS over HTTPS is written from it), both from this reading and from the text written out.
    if (!u->scheme.empty() || !u->host.empty()) {
      if (auto written = PathAsWritten(text)) {
        if (IsEscapedPath(*written)) {
          if (u->EscapedPath() != *written || again->EscapedPath() != *written) std::abort();
        } else if (again->path != u->path) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
