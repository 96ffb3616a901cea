#include "config/nameserver.h"

#include <fmt/format.h>

#include "common/strings.h"
#include "config/url.h"

namespace ombrix::config {

Result<std::string> hostWithDefaultPort(const std::string& host, const std::string& defaultPort) {
  if (host.empty()) return Error::New("empty host");
  if (SplitHostPort(host, nullptr, nullptr)) return host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host + ":" + defaultPort;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + defaultPort;
  return host + ":" + defaultPort;
}

namespace {

std::map<std::string, std::string> fragmentParams(const std::string& fragment) {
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

Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers) {
  std::vector<dns::NameServer> out;
  for (size_t idx = 0; idx < servers.size(); ++idx) {
    auto u = ParseURL(servers[idx]);
    if (!u) return Error::Wrap(fmt::format("nameserver[{}] format error", idx), u.error());

    dns::NameServer ns;
    Result<std::string> addr = Error::New("empty host");
    const std::string& scheme = u->Scheme;
    if (scheme.empty() || scheme == "udp") {
      addr = hostWithDefaultPort(u->Host.empty() ? u->Path : u->Host, "53");
    } else if (scheme == "tcp") {
      ns.Net = "tcp";
      addr = hostWithDefaultPort(u->Host, "53");
    } else if (scheme == "tls" || scheme == "quic") {
      ns.Net = scheme;
      addr = hostWithDefaultPort(u->Host, "853");
    } else if (scheme == "https" || scheme == "http") {
      ns.Net = "https";
      auto host = hostWithDefaultPort(u->Host, scheme == "https" ? "443" : "80");
      if (host) {
        URL rebuilt;
        rebuilt.Scheme = scheme;
        rebuilt.HasUser = u->HasUser;
        rebuilt.Username = u->Username;
        rebuilt.HasPassword = u->HasPassword;
        rebuilt.Password = u->Password;
        rebuilt.Host = *host;
        rebuilt.Path = u->Path;
        addr = rebuilt.String();
      } else {
        addr = host.error();
      }
    } else if (scheme == "rcode") {
      ns.Net = "rcode";
      addr = u->Host;
    } else {
      return Error::Format("nameserver[{}] unsupported scheme: {}", idx, scheme);
    }
    if (!addr) return Error::Wrap(fmt::format("nameserver[{}] format error", idx), addr.error());
    ns.Addr = std::move(*addr);
    ns.Params = fragmentParams(u->Fragment);

    bool dup = false;
    for (const auto& have : out) {
      if (have.Net == ns.Net && have.Addr == ns.Addr) {
        dup = true;
        break;
      }
    }
    if (!dup) out.push_back(std::move(ns));
  }
  return out;
}

Result<std::vector<dns::Policy>> parseNameServerPolicy(
    const std::vector<std::pair<std::string, std::string>>& policy) {
  std::vector<dns::Policy> out;
  for (const auto& [domain, server] : policy) {
    auto ns = parseNameServer({server});
    if (!ns) return Error::Wrap(fmt::format("nameserver-policy[{}]", domain), ns.error());
    out.push_back(dns::Policy{.Domain = domain, .NameServers = std::move(*ns)});
  }
  return out;
}

Result<std::vector<dns::Policy>> parseNameServerPolicy(const std::map<std::string, std::string>& policy) {
  return parseNameServerPolicy(
      std::vector<std::pair<std::string, std::string>>(policy.begin(), policy.end()));
}

}  // namespace ombrix::config
