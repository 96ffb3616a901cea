// Decorators around upstream clients, applied from nameserver parameters: outermost the
// disable-types filter, then the client-subnet option, then the transport.
#pragma once

#include "dns/upstream/decorator.h"

namespace ombrix::dns {

// Strips any decorators down to the transport client, then applies the ones `params` asks for.
// Applying it again with other parameters replaces the decorators instead of stacking them.
ClientPtr RewrapClient(ClientPtr client, const Params& params);

// The parameters the decorators read; the transport never sees them.
ParamList DecoratorParams();

}  // namespace ombrix::dns
