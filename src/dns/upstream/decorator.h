// What every client decorator shares: the nameserver parameters that choose it, and the way back to
// the client it wraps.
#pragma once

#include <map>
#include <string>

#include "dns/upstream/client.h"

namespace ombrix::dns {

using Params = std::map<std::string, std::string>;

// Offered by every decorator: the client it wraps.
class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual ClientPtr Unwrap() const = 0;
};

}  // namespace ombrix::dns
