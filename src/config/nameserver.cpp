#include "config/nameserver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/netip.h"
#include "common/strings.h"
#include "common/url.h"
#include "dns/upstream/transports.h"
#include "dns/upstream/wrap.h"

namespace ombrix::config {

// The order of tests matters: "[::1]" becomes "[::1]:53", a bare "::1" becomes "[::1]:53" because
// any colon left after the first test can only belong to an IPv6 address, and "dns.example"
// becomes "dns.example:53".
Result<std::string> HostWithDefaultPort(const std::string& host, const std::string& default_port) {
  if (host.empty()) return Error::New("empty host");
  // When this call reports true, the text already carries a port and is returned as it stands.
  if (SplitHostPort(host, nullptr, nullptr)) return host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host + ":" + default_port;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + default_port;
  return host + ":" + default_port;
}

namespace {

// Pieces between '&' split at their first '='; a piece without '=' is dropped, and a repeated name
// keeps its last value, so "a=1&b&a=2" gives {a: "2"}. The loop runs while start <= size so that a
// trailing piece is still read; an empty fragment yields no parameters.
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

std::string SchemesNote() {
  std::string note = "supported schemes: ";
  const auto rows = dns::Transports();
  for (size_t i = 0; i < rows.size(); ++i) {
    // With three rows A, B and C the note reads "supported schemes: A, B and C".
    if (i > 0) note += i + 1 == rows.size() ? " and " : ", ";
    note += rows[i].scheme;
  }
  return note;
}

// A text without "://" that holds a colon was meant as host and port, nearly always: "8.8.8.8:53"
// (which the URL reader refuses) or "dns.example:53" (which it reads as the scheme dns.example).
std::string PlainUdpSuggestion(const std::string& text) {
  // No hint for a text with "://" or without any colon.
  if (text.find("://") != std::string::npos || text.find(':') == std::string::npos) return {};
  // A text that is a whole IP address and holds a colon is IPv6, so it needs brackets before a
  // port can follow.
  if (netip::IpAddr::Parse(text)) return "did you mean udp://[" + text + "]?";  // a bare IPv6 address
  return "did you mean udp://" + RedactUrl(text) + "?";
}

// A host that a server address can have: an IP address or a host name. Anything else would only
// fail later, at the first query, far from where it was written.
Error CheckServerAddress(const std::string& hostport) {
  // The port must be all digits from 1 to 65535: "0", "53x", "" and "65536" are all refused, and a
  // value too large for unsigned fails through ec.
  std::string host, port;
  if (Error err = SplitHostPort(hostport, host, port)) return err;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return Error::WithNote(Error::Format("invalid port {}", Quote(port)),
                           "a port is a number from 1 to 65535");
  }
  std::string zone;
  // An IP address, with or without a zone, needs no further check.
  if (netip::IpAddr::Parse(host, &zone)) return {};
  // No label of a host name begins with a dash; a text that does is a flag in the wrong place.
  if (host.empty() || host.front() == '-') return Error::Format("invalid host {}", Quote(host));
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so non-ASCII names are left for later stages; spaces, slashes and
    // other punctuation are refused. The cast keeps isalnum defined for such bytes.
    const bool ok = u >= 0x80 || std::isalnum(u) || c == '-' || c == '_' || c == '.';
    if (!ok) return Error::Format("invalid host {}", Quote(host));
  }
  return {};
}

// Every parameter some transport or decorator reads.
std::vector<dns::ParamRule> KnownParams() {
  // Names are deduplicated, keeping the first rule seen: transports in table order, then decorator
  // parameters.
  std::vector<dns::ParamRule> out;
  auto add = [&](dns::ParamList list) {
    for (const auto& p : list) {
      const bool seen =
          std::any_of(out.begin(), out.end(), [&](const dns::ParamRule& q) { return q.name == p.name; });
      if (!seen) out.push_back(p);
    }
  };
  for (const auto& row : dns::Transports()) add(row.params);
  add(dns::DecoratorParams());
  return out;
}

// The first rule whose Matches accepts the name wins, so the order from KnownParams decides
// between overlapping rules.
const dns::ParamRule* FindParam(const std::vector<dns::ParamRule>& known, const std::string& name) {
  for (const auto& p : known)
    if (p.Matches(name)) return &p;
  return nullptr;
}

// The address of `u` as its transport row reads it.
Result<std::string> RowAddress(const dns::TransportRow& row, const Url& u) {
  const std::string port(row.default_port);
  switch (row.address) {
    // A name-form address is the host as written, with no default port.
    case dns::AddressForm::kName:
      return u.host;
    case dns::AddressForm::kHostPortOrPath:
      // When the URL has no host, its path is used as the address instead.
      return HostWithDefaultPort(u.host.empty() ? u.path : u.host, port);
    case dns::AddressForm::kHostPort:
      return HostWithDefaultPort(u.host, port);
    case dns::AddressForm::kUrl:
      break;
  }
  // The URL form gets the default port on its host and is rebuilt from the copied fields only, so
  // the fragment, which holds the parameters, is left out of the address.
  auto host = HostWithDefaultPort(u.host, port);
  if (!host) return host.error();
  Url rebuilt;
  rebuilt.scheme = u.scheme;
  rebuilt.has_user = u.has_user;
  rebuilt.username = u.username;
  rebuilt.has_password = u.has_password;
  rebuilt.password = u.password;
  rebuilt.host = *host;
  rebuilt.path = u.path;
  rebuilt.raw_path = u.raw_path;
  return rebuilt.String();
}

}  // namespace

Result<std::vector<dns::NameServer>> ParseNameServer(const std::vector<std::string>& servers,
                                                     size_t* failed) {
  std::vector<dns::NameServer> out;
  for (size_t idx = 0; idx < servers.size(); ++idx) {
    // Set before each attempt, so after a failure it holds the failing position; an empty list
    // leaves it untouched.
    if (failed) *failed = idx;
    auto u = ParseUrl(servers[idx]);
    if (!u) {
      Error err = Error::Wrap(fmt::format("nameserver[{}] format error", idx), u.error());
      if (auto hint = PlainUdpSuggestion(servers[idx]); !hint.empty()) err = Error::WithNote(err, hint);
      return err;
    }

    const dns::TransportRow* row = dns::FindScheme(u->scheme);
    if (!row) {
      const Error err = Error::Format("nameserver[{}] unsupported scheme: {}", idx, u->scheme);
      const std::string hint = PlainUdpSuggestion(servers[idx]);
      // A host:port suggestion is preferred to the plain list of schemes.
      return Error::WithNote(err, hint.empty() ? SchemesNote() : hint);
    }
    dns::NameServer ns;
    ns.net = row->net;
    Result<std::string> addr = RowAddress(*row, *u);
    // Only host-and-port forms go through CheckServerAddress; name and URL forms keep whatever
    // RowAddress produced.
    const bool host_port =
        row->address == dns::AddressForm::kHostPort || row->address == dns::AddressForm::kHostPortOrPath;
    if (addr && host_port) {
      if (Error err = CheckServerAddress(*addr)) addr = err;
    }
    if (!addr) return Error::Wrap(fmt::format("nameserver[{}] format error", idx), addr.error());
    ns.addr = std::move(*addr);
    ns.params = FragmentParams(u->fragment);

    // A duplicate is judged on transport and address alone, so a later text that differs only in
    // its parameters is dropped along with them.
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
  // A text that fails to parse yields no warnings here.
  if (!parsed || parsed->empty()) return out;
  const std::string shown = Quote(RedactUrl(text));
  const std::vector<dns::ParamRule> params = KnownParams();
  // Switches first: among equally near names the first is suggested.
  std::vector<std::string_view> known;
  for (const auto kind : {dns::ParamRule::Kind::kSwitch, dns::ParamRule::Kind::kText}) {
    for (const auto& p : params)
      if (p.kind == kind && !p.prefix) known.push_back(p.name);
  }
  for (const auto& [name, value] : parsed->front().params) {
    if (const dns::ParamRule* rule = FindParam(params, name)) {
      // "false" is accepted silently; any other text, such as "1" or "yes", leaves the switch off
      // and earns a warning.
      if (rule->kind == dns::ParamRule::Kind::kSwitch && value != "true" && value != "false") {
        out.push_back(fmt::format("nameserver {}: {}={} leaves {} off: only \"true\" turns it on", shown,
                                  name, value, name));
      }
      continue;
    }
    // NearestName returns an empty text when no known name is near enough, and the message then
    // offers no suggestion.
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
    // Each server text is parsed on its own, and its error is wrapped with the domain so the
    // failing entry can be found.
    if (!ns) return Error::Wrap(fmt::format("nameserver-policy[{}]", domain), ns.error());
    out.push_back(dns::Policy{.domain = domain, .name_servers = std::move(*ns)});
  }
  return out;
}

// Going through the map gives the policies in the map's sorted key order, not in the order the
// file wrote them.
Result<std::vector<dns::Policy>> ParseNameServerPolicy(const std::map<std::string, std::string>& policy) {
  return ParseNameServerPolicy(
      std::vector<std::pair<std::string, std::string>>(policy.begin(), policy.end()));
}

}  // namespace ombrix::config
