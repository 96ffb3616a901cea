// The wall clock that cache expiry and staleness are measured against. Tests move it by hand
// (ScopedFakeClock) instead of sleeping until a TTL runs out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ombrix::cache {

using WallClock = std::chrono::system_clock;

namespace detail {
// Nanoseconds since the epoch while a fake clock is installed; kNoFake otherwise.
inline constexpr int64_t kNoFake = INT64_MIN;
inline std::atomic<int64_t> fake_now_ns{kNoFake};
}  // namespace detail

inline WallClock::time_point Now() {
  const int64_t fake = detail::fake_now_ns.load(std::memory_order_acquire);
  if (fake == detail::kNoFake) return WallClock::now();
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(fake)));
}

// Replaces Now() for the whole process while it lives; not meant to be nested.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(WallClock::time_point start) { Set(start); }
  ~ScopedFakeClock() { detail::fake_now_ns.store(detail::kNoFake, std::memory_order_release); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  void Set(WallClock::time_point t) {
    detail::fake_now_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
        std::memory_order_release);
  }
  void Advance(std::chrono::nanoseconds d) {
    detail::fake_now_ns.fetch_add(d.count(), std::memory_order_acq_rel);
  }
  WallClock::time_point Get() const { return Now(); }
};

}  // namespace ombrix::cache
