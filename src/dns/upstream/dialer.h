// The process-wide hook through which every upstream client obtains its dialer, once, when it is
// built. The program installs its plain dialer at start-up; tests may install their own.
#pragma once

#include <functional>
#include <memory>

#include "dns/upstream/client.h"
#include "net/dialer.h"

namespace ombrix::dns {

// The resolver a client may use for upstream host names (the plain dialer does not consult it).
using ResolverHandle = std::shared_ptr<Exchanger>;

using DialerFactory = std::function<net::DialerPtr(const ResolverHandle& resolver)>;

// The dialer for one new client, from the factory installed in the process (the plain dialer unless
// replaced). Every client constructor calls it exactly once.
net::DialerPtr NewDnsDialer(const ResolverHandle& resolver);
// Installs the factory; meant for start-up, before any client is built. An empty function restores
// the plain dialer.
void SetDnsDialerFactory(DialerFactory factory);

}  // namespace ombrix::dns
