#include "dns/upstream/transports.h"

#include <array>

#include "dns/upstream/doq.h"
#include "dns/upstream/plain.h"
#include "dns/upstream/rcode.h"

namespace ombrix::dns {

namespace {

Result<ClientPtr> Plain(const NameServer& ns, const ResolverHandle& resolver) {
  return ClientPtr(NewClient(ns.addr, resolver, ns.net, ns.params));
}

Result<ClientPtr> Rcode(const NameServer& ns, const ResolverHandle&) {
  auto rc = NewRCodeClient(ns.addr);
  if (!rc) return rc.error();
  return ClientPtr(std::move(*rc));
}

Result<ClientPtr> Quic(const NameServer& ns, const ResolverHandle& resolver) {
  return ClientPtr(NewDoQ(ns.addr, resolver, ns.params));
}

Result<ClientPtr> NotYet(const NameServer& ns, const ResolverHandle&) {
  if (ns.net == "tls") return Error::New("dns over tls is not supported yet");
  return Error::New("dns over https is not supported yet");
}

constexpr std::array kTransports = {
    TransportRow{"", Plain},     TransportRow{"tcp", Plain},    TransportRow{"rcode", Rcode},
    TransportRow{"tls", NotYet}, TransportRow{"https", NotYet}, TransportRow{"quic", Quic},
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
