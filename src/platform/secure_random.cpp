// The per-thread block of secure random bytes behind ThreadSecureRandom.
#include <algorithm>
#include <array>
#include <cstring>

#include "platform/platform.h"

namespace ombrix::platform {

namespace {

class SecureBytes {
 public:
  void Fill(uint8_t* out, size_t n) {
    while (n > 0) {
      if (pos_ == buf_.size()) Refill();
      const size_t take = std::min(n, buf_.size() - pos_);
      std::memcpy(out, buf_.data() + pos_, take);
      // Bytes handed out are wiped so that nothing in this buffer is ever given twice.
      std::memset(buf_.data() + pos_, 0, take);
      pos_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  void Refill() {
    SecureRandom(buf_.data(), buf_.size());
    pos_ = 0;
  }

  std::array<uint8_t, 4096> buf_{};
  size_t pos_ = 4096;
};

}  // namespace

void ThreadSecureRandom(void* out, size_t size) {
  thread_local SecureBytes source;
  source.Fill(static_cast<uint8_t*>(out), size);
}

}  // namespace ombrix::platform
