#include "config/nameserver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/netip.h"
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

constexpr const char* kSchemesNote = "supported schemes: udp, tcp, tls, https, http, quic and rcode";

// A text without "://" that holds a colon was meant as host and port, nearly always: "8.8.8.8:53"
// (which the URL reader refuses) or "dns.example:53" (which it reads as the scheme dns.example).
std::string PlainUdpSuggestion(const std::string& text) {
  if (text.find("://") != std::string::npos || text.find(':') == std::string::npos) return {};
  if (netip::IpAddr::Parse(text)) return "did you mean udp://[" + text + "]?";  // a bare IPv6 address
  return "did you mean udp://" + RedactUrl(text) + "?";
}

// A host that a server address can have: an IP address or a host name. Anything else would only
// fail later, at the first query, far from where it was written.
Error CheckServerAddress(const std::string& hostport) {
  std::string host, port;
  if (Error err = SplitHostPort(hostport, host, port)) return err;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return Error::WithNote(Error::Format("invalid port {}", Quote(port)),
                           "a port is a number from 1 to 65535");
  }
  std::string zone;
  if (netip::IpAddr::Parse(host, &zone)) return {};
  // No label of a host name begins with a dash; a text that does is a flag in the wrong place.
  if (host.empty() || host.front() == '-') return Error::Format("invalid host {}", Quote(host));
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = u >= 0x80 || std::isalnum(u) || c == '-' || c == '_' || c == '.';
    if (!ok) return Error::Format("invalid host {}", Quote(host));
  }
  return {};
}

// Parameters that are switches: on only for "true".
constexpr std::string_view kSwitchParams[] = {"h3",           "skip-cert-verify", "disable-reuse",
                                              "disable-ipv4", "disable-ipv6",     "ecs-override"};
constexpr std::string_view kTextParams[] = {"name-cert-verify", "ecs"};
constexpr std::string_view kQtypeParamPrefix = "disable-qtype-";

bool IsSwitchParam(const std::string& name) {
  if (name.starts_with(kQtypeParamPrefix)) return true;
  for (auto p : kSwitchParams)
    if (name == p) return true;
  return false;
}

}  // namespace

Result<std::vector<dns::NameServer>> ParseNameServer(const std::vector<std::string>& servers,
                                                     size_t* failed) {
  std::vector<dns::NameServer> out;
  for (size_t idx = 0; idx < servers.size(); ++idx) {
    if (failed) *failed = idx;
    auto u = ParseUrl(servers[idx]);
    if (!u) {
      Error err = Error::Wrap(fmt::format("nameserver[{}] format error", idx), u.error());
      if (auto hint = PlainUdpSuggestion(servers[idx]); !hint.empty()) err = Error::WithNote(err, hint);
      return err;
    }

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
        Url rebuilt;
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
      const Error err = Error::Format("nameserver[{}] unsupported scheme: {}", idx, scheme);
      const std::string hint = PlainUdpSuggestion(servers[idx]);
      return Error::WithNote(err, hint.empty() ? kSchemesNote : hint);
    }
    if (addr && ns.net != "https" && ns.net != "rcode") {
      if (Error err = CheckServerAddress(*addr)) addr = err;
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

std::vector<std::string> NameServerWarnings(const std::string& text) {
  std::vector<std::string> out;
  auto parsed = ParseNameServer({text});
  if (!parsed || parsed->empty()) return out;
  const std::string shown = Quote(RedactUrl(text));
  std::vector<std::string_view> known(std::begin(kSwitchParams), std::end(kSwitchParams));
  known.insert(known.end(), std::begin(kTextParams), std::end(kTextParams));
  for (const auto& [name, value] : parsed->front().params) {
    if (IsSwitchParam(name)) {
      if (value != "true" && value != "false") {
        out.push_back(fmt::format("nameserver {}: {}={} leaves {} off: only \"true\" turns it on", shown,
                                  name, value, name));
      }
      continue;
    }
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    const std::string nearest = NearestName(name, known);
    out.push_back(nearest.empty() ? fmt::format("nameserver {}: unknown parameter {}", shown, Quote(name))
                                  : fmt::format("nameserver {}: unknown parameter {} (did you mean {}?)",
                                                shown, Quote(name), Quote(nearest)));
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
