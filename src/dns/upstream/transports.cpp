#include "dns/upstream/transports.h"

#include <array>

#include "dns/upstream/doh.h"
#include "dns/upstream/doq.h"
#include "dns/upstream/dot.h"
#include "dns/upstream/plain.h"
#include "dns/upstream/rcode.h"

namespace ombrix::dns {

namespace {

Result<ClientPtr> Plain(const NameServer& ns, const ResolverHandle& resolver) {
  return ClientPtr(NewClient(ns.addr, resolver, ns.net, ns.params));
}

Result<ClientPtr> Rcode(const NameServer& ns, const ResolverHandle&) {
  auto rc = NewRcodeClient(ns.addr);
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

constexpr std::array kTransports = {
    TransportRow{"", Plain},  TransportRow{"tcp", Plain}, TransportRow{"rcode", Rcode},
    TransportRow{"tls", DoT}, TransportRow{"https", DoH}, TransportRow{"quic", DoQ},
};

}  // namespace

TransportConstructor FindTransport(std::string_view net) {
  for (const auto& row : kTransports) {
    if (row.net == net) return row.construct;
  }
  return Plain;
}

Result<ClientPtr> NewTransportClient(const NameServer& ns, const ResolverHandle& resolver) {
  return FindTransport(ns.net)(ns, resolver);
}

}  // namespace ombrix::dns
