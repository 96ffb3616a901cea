// Nameserver address texts come from users, configuration files and the control API: reading any
// text must neither crash nor produce a record that breaks the rules the resolver relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/nameserver.h"
#include "config/url.h"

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
  auto u = ombrix::config::ParseURL(text);
  if (u.ok() && u->opaque.empty()) {
    auto again = ombrix::config::ParseURL(u->String());
    if (!again.ok()) std::abort();
    if (again->scheme != u->scheme || again->host != u->host || again->path != u->path ||
        again->fragment != u->fragment || again->username != u->username || again->password != u->password)
      std::abort();
  }
  return 0;
}
