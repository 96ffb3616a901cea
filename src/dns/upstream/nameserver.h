// One configured upstream, as parsed from a nameserver address text.
#pragma once

#include <map>
#include <string>

namespace ombrix::dns {

struct NameServer {
  std::string Net;   // "" (plain UDP), "tcp", "tls", "https", "quic" or "rcode"
  std::string Addr;  // host:port, a URL for "https", a response-code name for "rcode"
  std::map<std::string, std::string> Params;  // from the address's "#" part
  bool PreferH3 = false;

  friend bool operator==(const NameServer&, const NameServer&) = default;
};

}  // namespace ombrix::dns
