// Options shared by the caches: applied in order to a freshly made, empty cache.
#pragma once

#include <cstdint>
#include <functional>

namespace ombrix::common {

struct CacheSettings {
  // Capacity in entries; 0 or negative means unbounded.
  int64_t size = 0;
};

using CacheOption = std::function<void(CacheSettings&)>;

inline CacheOption WithSize(int64_t n) {
  return [n](CacheSettings& s) { s.size = n; };
}

namespace detail {

template <class... Opts>
CacheSettings ApplyCacheOptions(Opts&&... opts) {
  CacheSettings s;
  (CacheOption(std::forward<Opts>(opts))(s), ...);
  return s;
}

}  // namespace detail

}  // namespace ombrix::common
