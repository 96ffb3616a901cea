// The per-request context of the DNS path: the caller's context plus the tag of the stage that
// produced the reply. Usable wherever an async::Context is expected.
#pragma once

#include <string_view>

#include "async/context.h"

namespace ombrix::dns {

class DnsContext : public async::Context {
 public:
  static constexpr std::string_view kDnsTypeFakeIp = "fakeip";
  static constexpr std::string_view kDnsTypeRaw = "raw";

  explicit DnsContext(async::Context parent) : async::Context(std::move(parent)) {}

  std::string_view Type() const { return tp_; }
  void SetType(std::string_view tp) { tp_ = tp; }

 private:
  std::string_view tp_;  // always one of the static tags above
};

inline DnsContext NewDnsContext(async::Context parent) {
  return DnsContext(std::move(parent));
}

}  // namespace ombrix::dns
