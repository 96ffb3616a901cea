#include "dns/chain/dns_context.h"

#include <array>
#include <cstring>

#include "platform/platform.h"

namespace ombrix::dns {

namespace {

// Every request needs an id, so the secure bytes are drawn in blocks and handed out per thread;
// one system call per request would be a measurable share of a cache hit.
class SecureBytes {
 public:
  void Fill(uint8_t* out, size_t n) {
    if (pos_ + n > buf_.size()) Refill();
    std::memcpy(out, buf_.data() + pos_, n);
    // Bytes handed out are wiped so that nothing in this buffer is ever given twice.
    std::memset(buf_.data() + pos_, 0, n);
    pos_ += n;
  }

 private:
  void Refill() {
    platform::SecureRandom(buf_.data(), buf_.size());
    pos_ = 0;
  }

  std::array<uint8_t, 4096> buf_{};
  size_t pos_ = 4096;
};

}  // namespace

UUID NewUUIDV4() {
  thread_local SecureBytes source;
  UUID id;
  source.Fill(id.data(), id.size());
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string UUIDString(const UUID& id) {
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
