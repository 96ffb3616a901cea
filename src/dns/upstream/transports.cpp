/*
 * Holds the one table of upstream transports. Each row gives a URL scheme, the NameServer net
 * value it stands for, a default port, the address form it takes, the constructor of its client
 * and the parameters it accepts. FindScheme looks rows up by scheme while an address is parsed,
 * and NewTransportClient looks them up by net to build the client.
 */
#include "dns/upstream/transports.h"

#include "dns/upstream/doh.h"
#include "dns/upstream/doq.h"
#include "dns/upstream/dot.h"
#include "dns/upstream/plain.h"
#include "dns/upstream/rcode.h"
#include "dns/upstream/tls_settings.h"

namespace ombrix::dns {

namespace {

Result<ClientPtr> Plain(const NameServer& ns, const ResolverHandle& resolver) {
  return ClientPtr(NewClient(ns.addr, resolver, ns.net, ns.params));
}

Result<ClientPtr> Rcode(const NameServer& ns, const ResolverHandle&) {
  auto rc = NewRcodeClient(ns.addr);
  // An unknown response-code name makes the construction fail instead of producing a client.
  if (!rc) return rc.error();
  return ClientPtr(std::move(*rc));
}

Result<ClientPtr> DoT(const NameServer& ns, const ResolverHandle& resolver) {
  return ClientPtr(NewDoTClient(ns.addr, resolver, ns.params));
}

Result<ClientPtr> DoH(const NameServer& ns, const ResolverHandle& resolver) {
  auto c = NewDoHClient(ns.addr, resolver, ns.prefer_h3, ns.params);
  if (!c) return c.error();
  return ClientPtr(std::move(*c));
}

Result<ClientPtr> DoQ(const NameServer& ns, const ResolverHandle& resolver) {
  return ClientPtr(NewDoQ(ns.addr, resolver, ns.params));
}

// Only the encrypted transports accept parameters; the plain and rcode rows accept none.
constexpr ParamRule kDotParams[] = {kSkipCertVerifyParam, kNameCertVerifyParam, kDisableReuseParam};
constexpr ParamRule kDohParams[] = {kH3Param, kSkipCertVerifyParam, kNameCertVerifyParam};
constexpr ParamRule kDoqParams[] = {kSkipCertVerifyParam, kNameCertVerifyParam};

using enum AddressForm;
// clang-format off
constexpr TransportRow kTransports[] = {
    // scheme   net      port   address          constructor  parameters
    {"udp",    "",      "53",  kHostPortOrPath, Plain,       {}},
    {"tcp",    "tcp",   "53",  kHostPort,       Plain,       {}},
    {"tls",    "tls",   "853", kHostPort,       DoT,         kDotParams},
    {"https",  "https", "443", kUrl,            DoH,         kDohParams},
    {"http",   "https", "80",  kUrl,            DoH,         kDohParams},
    {"quic",   "quic",  "853", kHostPort,       DoQ,         kDoqParams},
    {"rcode",  "rcode", "",    kName,           Rcode,       {}},
};
// clang-format on

}  // namespace

std::span<const TransportRow> Transports() {
  return kTransports;
}

const TransportRow* FindScheme(std::string_view scheme) {
  if (scheme.empty()) scheme = "udp";
  for (const auto& row : kTransports) {
    if (row.scheme == scheme) return &row;
  }
  return nullptr;
}

Result<ClientPtr> NewTransportClient(const NameServer& ns, const ResolverHandle& resolver) {
  for (const auto& row : kTransports) {
    // The first row with that net wins: net "https" stops at the https row before the http row,
    // but both build DoH, and net "" matches the udp row.
    if (row.net == ns.net) return row.construct(ns, resolver);
  }
  // A net that no row carries still gets a plain client, which uses TCP when the net starts with
  // "tcp" and UDP otherwise.
  return Plain(ns, resolver);
}

}  // namespace ombrix::dns
