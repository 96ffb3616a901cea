// Options shared by the caches: applied in order to a freshly made, empty cache.
#pragma once

#include <cstdint>
#include <functional>

namespace ombrix::cache {

struct CacheSettings {
  // Capacity in entries; 0 or negative means unbounded.
  int64_t size = 0;
  // Capacity in bytes, counted over what each entry costs (the bytes its value declares when it
  // is stored, its key and the cache's own bookkeeping); 0 or negative means unbounded.
  int64_t max_bytes = 0;
};

using CacheOption = std::function<void(CacheSettings&)>;

inline CacheOption WithSize(int64_t n) {
  return [n](CacheSettings& s) { s.size = n; };
}

inline CacheOption WithMaxBytes(int64_t n) {
  return [n](CacheSettings& s) { s.max_bytes = n; };
}

namespace detail {

// Marks the constructor that takes the settings made from the options.
struct FromSettings {};

template <class... Opts>
CacheSettings ApplyCacheOptions(Opts&&... opts) {
  CacheSettings s;
  (CacheOption(std::forward<Opts>(opts))(s), ...);
  return s;
}

}  // namespace detail

}  // namespace ombrix::cache
