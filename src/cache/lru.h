// LruCache: a thread-safe key/value cache with least-recently-used eviction and an expiry stamp
// kept beside every value. Expiry is information for the caller (the resolver serves stale
// answers), so the cache never drops or hides an entry because its time has passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "cache/cache_option.h"

namespace ombrix::cache {

using SystemTime = std::chrono::system_clock::time_point;

namespace detail {

// Whole seconds since the epoch, the fraction dropped (rounded towards the past, so that a stamp
// never lies later than the time it was made from).
inline int64_t ToUnixSeconds(SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

inline SystemTime FromUnixSeconds(int64_t s) {
  return SystemTime{std::chrono::seconds{s}};
}

// Text keys are looked up by std::string_view without building a std::string.
template <class K>
struct CacheHash : std::hash<K> {};
// Deliberately not noexcept: libstdc++ then stores each node's hash, so a look-up compares hashes
// along the bucket chain instead of rehashing every text it passes.
template <>
struct CacheHash<std::string> {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class K>
struct CacheEq : std::equal_to<K> {};
template <>
struct CacheEq<std::string> : std::equal_to<> {};

template <class K>
using LookupKey = std::conditional_t<std::is_same_v<K, std::string>, std::string_view, const K&>;

// The map's entry for `key`, made from `args` when new (and `args` then left untouched when not).
// An rvalue K is moved in; any other key is looked up as it is and copied into a K only for a new
// entry.
template <class Map, class Q, class... Args>
std::pair<typename Map::iterator, bool> FindOrInsert(Map& map, Q&& key, Args&&... args) {
  using K = typename Map::key_type;
  if constexpr (std::is_same_v<std::remove_cvref_t<Q>, K> && !std::is_lvalue_reference_v<Q>) {
    return map.try_emplace(std::move(key), std::forward<Args>(args)...);
  } else {
    LookupKey<K> lookup = key;
    if (auto it = map.find(lookup); it != map.end()) return {it, false};
    return map.try_emplace(K(lookup), std::forward<Args>(args)...);
  }
}

}  // namespace detail

template <class K, class V, class Hash = detail::CacheHash<K>, class Eq = detail::CacheEq<K>>
class LruCache {
 public:
  using key_type = K;
  using value_type = V;
  using Lookup = detail::LookupKey<K>;

  template <class... Opts>
  explicit LruCache(Opts&&... opts)
      : LruCache(detail::FromSettings{}, detail::ApplyCacheOptions(std::forward<Opts>(opts)...)) {}
  LruCache(detail::FromSettings, CacheSettings s) : max_size_(s.size), max_bytes_(s.max_bytes) {}

  template <class... Opts>
  static std::unique_ptr<LruCache> New(Opts&&... opts) {
    return std::make_unique<LruCache>(std::forward<Opts>(opts)...);
  }

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value; a hit becomes the most recently used entry.
  std::optional<V> Get(Lookup key) {
    std::lock_guard lk(mu_);
    Node* n = FindLocked(key);
    if (!n) return std::nullopt;
    MoveToBack(n);
    return n->value;
  }

  // As Get, with the stored expiry (the epoch when none was given).
  std::optional<std::pair<V, SystemTime>> GetWithExpire(Lookup key) {
    std::lock_guard lk(mu_);
    Node* n = FindLocked(key);
    if (!n) return std::nullopt;
    MoveToBack(n);
    return std::pair<V, SystemTime>{n->value, detail::FromUnixSeconds(n->expires)};
  }

  // Whether the key is present; leaves the recency order alone.
  bool Exist(Lookup key) {
    std::lock_guard lk(mu_);
    return FindLocked(key) != nullptr;
  }

  // The key may be a K (moved in when given as an rvalue) or anything a look-up takes; a copy
  // of the key is made only when the entry is new.
  template <class Q>
  void Set(Q&& key, V value) {
    SetUnix(std::forward<Q>(key), std::move(value), 0, 0);
  }

  // `bytes` is what the value holds beyond itself, for a cache bounded in bytes. A value that would
  // not fit even alone is not stored, and an older value under its key is dropped.
  template <class Q>
  void SetWithExpire(Q&& key, V value, SystemTime expires, size_t bytes = 0) {
    SetUnix(std::forward<Q>(key), std::move(value), detail::ToUnixSeconds(expires), bytes);
  }

  void Delete(Lookup key) {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return;
    EraseLocked(it);
  }

  void Clear() {
    std::lock_guard lk(mu_);
    map_.clear();
    head_.prev = head_.next = &head_;
    bytes_ = 0;
  }

  size_t Len() {
    std::lock_guard lk(mu_);
    return map_.size();
  }

  // What the entries cost, as counted against the byte capacity.
  int64_t Bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  // The recency list is threaded through the hash table's own nodes, so a hit costs no
  // allocation and an insertion exactly one.
  struct Links {
    Links* prev = this;
    Links* next = this;
  };
  struct Node : Links {
    Node(V&& v, int64_t e) : value(std::move(v)), expires(e) {}
    V value;
    int64_t expires;
    const K* key = nullptr;
    int64_t bytes = 0;  // this entry's share of bytes_
  };
  using Map = std::unordered_map<K, Node, Hash, Eq>;

  // An entry's cost: the value's own bytes, the key's text, the table node and its bucket slot.
  template <class Q>
  static int64_t EntryBytes(const Q& key, size_t value_bytes) {
    size_t n = value_bytes + sizeof(typename Map::value_type) + 2 * sizeof(void*);
    if constexpr (std::is_same_v<K, std::string>) n += std::string_view(key).size();
    return static_cast<int64_t>(n);
  }

  void EraseLocked(typename Map::iterator it) {
    Unlink(&it->second);
    bytes_ -= it->second.bytes;
    map_.erase(it);
  }

  Node* FindLocked(Lookup key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  static void Unlink(Links* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
  }

  void PushBack(Links* n) {
    n->prev = head_.prev;
    n->next = &head_;
    head_.prev->next = n;
    head_.prev = n;
  }

  void MoveToBack(Links* n) {
    if (head_.prev == n) return;
    Unlink(n);
    PushBack(n);
  }

  template <class Q>
  void SetUnix(Q&& key, V value, int64_t expires, size_t value_bytes) {
    const int64_t cost = EntryBytes(key, value_bytes);
    std::lock_guard lk(mu_);
    if (max_bytes_ > 0 && cost > max_bytes_) {
      if (auto it = map_.find(static_cast<Lookup>(key)); it != map_.end()) EraseLocked(it);
      return;
    }
    auto [it, inserted] = detail::FindOrInsert(map_, std::forward<Q>(key), std::move(value), expires);
    Node* n = &it->second;
    bytes_ += cost - n->bytes;
    n->bytes = cost;
    if (!inserted) {
      n->value = std::move(value);  // not consumed by FindOrInsert for a present key
      n->expires = expires;
      MoveToBack(n);
    } else {
      n->key = &it->first;
      PushBack(n);
      if (max_size_ > 0 && static_cast<int64_t>(map_.size()) > max_size_) EvictOldest();
    }
    // The entry just stored is the most recent one and fits alone, so it is never the one to go.
    while (max_bytes_ > 0 && bytes_ > max_bytes_) EvictOldest();
  }

  void EvictOldest() {
    auto* oldest = static_cast<Node*>(head_.next);
    EraseLocked(map_.find(*oldest->key));
  }

  const int64_t max_size_;
  const int64_t max_bytes_;
  std::mutex mu_;
  Links head_;  // head_.next is the least recently used entry, head_.prev the most recent
  Map map_;
  int64_t bytes_ = 0;
};

}  // namespace ombrix::cache
