#include "config/nameserver.h"

#include <fmt/format.h>

#include "common/strings.h"
#include "common/url.h"

namespace ombrix::config {

Result<std::string> HostWithDefaultPort(const std::string& host, const std::string& default_port) {
  if (host.empty()) return Error::New("empty host");
  if (SplitHostPort(host, nullptr, nullptr)) return host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host + ":" + default_port;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + default_port;
  return host + ":" + default_port;
}

namespace {

std::map<std::string, std::string> FragmentParams(const std::string& fragment) {
  std::map<std::string, std::string> params;
  size_t start = 0;
  while (start <= fragment.size()) {
    size_t end = fragment.find('&', start);
    if (end == std::string::npos) end = fragment.size();
    const std::string_view piece(fragment.data() + start, end - start);
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      params[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    start = end + 1;
  }
  return params;
}

}  // namespace

Result<std::vector<dns::NameServer>> ParseNameServer(const std::vector<std::string>& servers) {
  std::vector<dns::NameServer> out;
  for (size_t idx = 0; idx < servers.size(); ++idx) {
    auto u = ParseURL(servers[idx]);
    if (!u) return Error::Wrap(fmt::format("nameserver[{}] format error", idx), u.error());

    dns::NameServer ns;
    Result<std::string> addr = Error::New("empty host");
    const std::string& scheme = u->scheme;
    if (scheme.empty() || scheme == "udp") {
      addr = HostWithDefaultPort(u->host.empty() ? u->path : u->host, "53");
    } else if (scheme == "tcp") {
      ns.net = "tcp";
      addr = HostWithDefaultPort(u->host, "53");
    } else if (scheme == "tls" || scheme == "quic") {
      ns.net = scheme;
      addr = HostWithDefaultPort(u->host, "853");
    } else if (scheme == "https" || scheme == "http") {
      ns.net = "https";
      auto host = HostWithDefaultPort(u->host, scheme == "https" ? "443" : "80");
      if (host) {
        URL rebuilt;
        rebuilt.scheme = scheme;
        rebuilt.has_user = u->has_user;
        rebuilt.username = u->username;
        rebuilt.has_password = u->has_password;
        rebuilt.password = u->password;
        rebuilt.host = *host;
        rebuilt.path = u->path;
        rebuilt.raw_path = u->raw_path;
        addr = rebuilt.String();
      } else {
        addr = host.error();
      }
    } else if (scheme == "rcode") {
      ns.net = "rcode";
      addr = u->host;
    } else {
      return Error::Format("nameserver[{}] unsupported scheme: {}", idx, scheme);
    }
    if (!addr) return Error::Wrap(fmt::format("nameserver[{}] format error", idx), addr.error());
    ns.addr = std::move(*addr);
    ns.params = FragmentParams(u->fragment);

    bool dup = false;
    for (const auto& have : out) {
      if (have.net == ns.net && have.addr == ns.addr) {
        dup = true;
        break;
      }
    }
    if (!dup) out.push_back(std::move(ns));
  }
  return out;
}

Result<std::vector<dns::Policy>> ParseNameServerPolicy(
    const std::vector<std::pair<std::string, std::string>>& policy) {
  std::vector<dns::Policy> out;
  for (const auto& [domain, server] : policy) {
    auto ns = ParseNameServer({server});
    if (!ns) return Error::Wrap(fmt::format("nameserver-policy[{}]", domain), ns.error());
    out.push_back(dns::Policy{.domain = domain, .name_servers = std::move(*ns)});
  }
  return out;
}

Result<std::vector<dns::Policy>> ParseNameServerPolicy(const std::map<std::string, std::string>& policy) {
  return ParseNameServerPolicy(
      std::vector<std::pair<std::string, std::string>>(policy.begin(), policy.end()));
}

}  // namespace ombrix::config
