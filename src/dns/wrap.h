// Decorators around upstream clients, applied from nameserver parameters: outermost the
// disable-types filter, then the client-subnet option, then the transport.
#pragma once

#include <map>
#include <string>

#include "dns/client.h"

namespace ombrix::dns {

using Params = std::map<std::string, std::string>;

// Offered by every decorator: the client it wraps.
class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual ClientPtr Unwrap() const = 0;
};

// Strips any decorators down to the transport client, then applies the ones `params` asks for.
// Applying it again with other parameters replaces the decorators instead of stacking them.
ClientPtr rewrapClient(ClientPtr client, const Params& params);

}  // namespace ombrix::dns
