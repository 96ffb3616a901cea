// One configured upstream and one per-domain policy, as parsed from nameserver address texts.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ombrix::dns {

struct NameServer {
  std::string Net;           // "" (plain UDP), "tcp", "tls", "https", "quic" or "rcode"
  std::string Addr;          // host:port, a URL for "https", a response-code name for "rcode"
  std::string ProxyAdapter;  // carried without effect
  std::string ProxyName;     // carried without effect
  std::map<std::string, std::string> Params;  // from the address's "#" part
  bool PreferH3 = false;

  friend bool operator==(const NameServer&, const NameServer&) = default;
};

struct Policy {
  std::string Domain;  // a domain pattern ("+.example.com", "*.lan", ...)
  std::vector<NameServer> NameServers;
};

}  // namespace ombrix::dns
