// The resolver's reply cache contract (text key → value with an expiry stamp), and adapters
// that put either cache behind it so the resolver can pick the algorithm at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cache/arc.h"
#include "cache/cache_option.h"
#include "cache/lru.h"

namespace ombrix::cache {

template <class V>
class ExpiringCache {
 public:
  virtual ~ExpiringCache() = default;
  // The value and its expiry (the epoch when none was stored); the entry counts as used.
  virtual std::optional<std::pair<V, SystemTime>> GetWithExpire(std::string_view key) = 0;
  // Stores the value; the expiry is kept in whole seconds and never acted upon by the cache.
  // `bytes` is what the value holds beyond itself, counted against a capacity in bytes.
  virtual void SetWithExpire(std::string_view key, V value, SystemTime expires, size_t bytes) = 0;
  // What the entries cost, as counted against the capacity in bytes.
  virtual int64_t Bytes() = 0;
};

// Holds any cache with text keys and the two operations above behind the contract.
template <class Cache>
class ExpiringCacheAdapter final : public ExpiringCache<typename Cache::value_type> {
 public:
  using V = typename Cache::value_type;

  template <class... Opts>
  explicit ExpiringCacheAdapter(Opts&&... opts) : cache_(std::forward<Opts>(opts)...) {}

  std::optional<std::pair<V, SystemTime>> GetWithExpire(std::string_view key) override {
    return cache_.GetWithExpire(key);
  }
  void SetWithExpire(std::string_view key, V value, SystemTime expires, size_t bytes) override {
    cache_.SetWithExpire(key, std::move(value), expires, bytes);
  }
  int64_t Bytes() override { return cache_.Bytes(); }

  Cache& Underlying() { return cache_; }

 private:
  Cache cache_;
};

template <class V, class... Opts>
std::unique_ptr<ExpiringCache<V>> NewLruExpiringCache(Opts&&... opts) {
  return std::make_unique<ExpiringCacheAdapter<LruCache<std::string, V>>>(std::forward<Opts>(opts)...);
}

template <class V, class... Opts>
std::unique_ptr<ExpiringCache<V>> NewArcExpiringCache(Opts&&... opts) {
  return std::make_unique<ExpiringCacheAdapter<ArcCache<V>>>(std::forward<Opts>(opts)...);
}

}  // namespace ombrix::cache
