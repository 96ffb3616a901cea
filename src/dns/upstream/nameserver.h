// One configured upstream, as parsed from a nameserver address text.
#pragma once

#include <map>
#include <string>

namespace ombrix::dns {

struct NameServer {
  std::string net;   // "" (plain UDP), "tcp", "tls", "https", "quic" or "rcode"
  std::string addr;  // host:port, a URL for "https", a response-code name for "rcode"
  std::map<std::string, std::string> params;  // from the address's "#" part
  bool prefer_h3 = false;

  friend bool operator==(const NameServer&, const NameServer&) = default;
};

}  // namespace ombrix::dns
