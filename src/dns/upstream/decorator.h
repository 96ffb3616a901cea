// What every client decorator shares: the nameserver parameters that choose it, and the way back to
// the client it wraps.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "dns/upstream/client.h"

namespace ombrix::dns {

using Params = std::map<std::string, std::string>;

// One nameserver parameter a transport or a decorator reads. A switch is on only for "true"; a
// prefix names a family ("disable-qtype-" for "disable-qtype-65").
struct ParamRule {
  enum class Kind { kSwitch, kText };
  std::string_view name;
  Kind kind = Kind::kSwitch;
  bool prefix = false;

  bool Matches(std::string_view key) const { return prefix ? key.starts_with(name) : key == name; }
};
using ParamList = std::span<const ParamRule>;

// Offered by every decorator: the client it wraps.
class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual ClientPtr Unwrap() const = 0;
};

}  // namespace ombrix::dns
