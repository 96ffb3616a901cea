#include "dns/chain/dns_context.h"

#include "platform/platform.h"

namespace ombrix::dns {

UUID NewUuidV4() {
  // Every request needs an id: one system call each would be a measurable share of a cache hit.
  UUID id;
  platform::ThreadSecureRandom(id.data(), id.size());
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string UuidString(const UUID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[id[i] >> 4]);
    s.push_back(kHex[id[i] & 0xf]);
  }
  return s;
}

}  // namespace ombrix::dns
