// The per-request context of the DNS path: the caller's context plus a random request id and the
// tag of the stage that produced the reply. Usable wherever an async::Context is expected.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "async/context.h"

namespace ombrix::dns {

using UUID = std::array<uint8_t, 16>;

// A random version-4 UUID from the system's cryptographically secure source.
UUID NewUuidV4();
// The canonical 8-4-4-4-12 lower-case hex form.
std::string UuidString(const UUID& id);

class DnsContext : public async::Context {
 public:
  static constexpr std::string_view kDnsTypeFakeIp = "fakeip";
  static constexpr std::string_view kDnsTypeRaw = "raw";

  explicit DnsContext(async::Context parent) : async::Context(std::move(parent)), id_(NewUuidV4()) {}

  const UUID& Id() const { return id_; }
  std::string_view Type() const { return tp_; }
  void SetType(std::string_view tp) { tp_ = tp; }

 private:
  UUID id_;
  std::string_view tp_;  // always one of the static tags above
};

inline DnsContext NewDnsContext(async::Context parent) {
  return DnsContext(std::move(parent));
}

}  // namespace ombrix::dns
