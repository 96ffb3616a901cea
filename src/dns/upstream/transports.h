// Which transport client serves a nameserver: one table from the nameserver's network ("", "tcp",
// "tls", "https", "quic", "rcode") to the constructor of its client. A new transport is one row.
#pragma once

#include <string_view>

#include "common/result.h"
#include "dns/upstream/client.h"
#include "dns/upstream/dialer.h"
#include "dns/upstream/nameserver.h"

namespace ombrix::dns {

// Builds the transport client of one nameserver; `resolver` resolves upstream host names.
using TransportConstructor = Result<ClientPtr> (*)(const NameServer& ns, const ResolverHandle& resolver);

struct TransportRow {
  std::string_view net;
  TransportConstructor construct;
};

// The constructor for `net`; the plain client for networks the table does not name, as the
// nameserver syntax produces none.
TransportConstructor FindTransport(std::string_view net);

// The transport client of `ns`, without decorators.
Result<ClientPtr> NewTransportClient(const NameServer& ns, const ResolverHandle& resolver);

}  // namespace ombrix::dns
