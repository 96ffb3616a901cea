// The transports, one row each: the scheme a nameserver text names, the network it becomes, its
// default port, the shape of its address, the constructor of its client and the parameters the
// client reads. The nameserver reader and the resolver builder take all of that from here; adding
// a transport is its client's file plus one row in transports.cpp.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "dns/upstream/client.h"
#include "dns/upstream/decorator.h"
#include "dns/upstream/dialer.h"
#include "dns/upstream/nameserver.h"

namespace ombrix::dns {

// Builds the transport client of one nameserver; `resolver` resolves upstream host names.
using TransportConstructor = Result<ClientPtr> (*)(const NameServer& ns, const ResolverHandle& resolver);

// How the address of a nameserver text is read.
enum class AddressForm {
  kHostPort,        // host[:port], the port defaulted, checked as a server address
  kHostPortOrPath,  // the same, also from a text without "//" ("8.8.8.8" reads as a path)
  kUrl,             // the whole URL, its host given the default port
  kName,            // the host part as written (a response-code name)
};

struct TransportRow {
  std::string_view scheme;  // in the nameserver text
  std::string_view net;     // NameServer::net
  std::string_view default_port;
  AddressForm address;
  TransportConstructor construct;
  ParamList params;
};

// Every row, in the order the reader lists the schemes.
std::span<const TransportRow> Transports();

// The row of a nameserver text's scheme (a missing scheme is "udp"); null for an unknown one.
const TransportRow* FindScheme(std::string_view scheme);

// The transport client of `ns`, without decorators; networks the table does not name get the plain
// client, as the nameserver reader produces none.
Result<ClientPtr> NewTransportClient(const NameServer& ns, const ResolverHandle& resolver);

}  // namespace ombrix::dns
