// ARC: the adaptive replacement cache (Megiddo and Modha) with text keys, the second choice for
// the resolver's reply cache. Two resident lists (seen once, seen again), two ghost lists that
// remember only keys of evicted entries, and a target size p for T1 that moves towards whichever
// ghost list is being hit. Like LruCache it keeps an expiry stamp per entry and never acts on it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/cache_option.h"
#include "cache/lru.h"

namespace ombrix::cache {

template <class V>
class ArcCache {
 public:
  using key_type = std::string;
  using value_type = V;

  // c is the capacity in resident entries; it should be positive (with none the cache only grows).
  template <class... Opts>
  explicit ArcCache(Opts&&... opts)
      : ArcCache(detail::FromSettings{}, detail::ApplyCacheOptions(std::forward<Opts>(opts)...)) {}
  ArcCache(detail::FromSettings, CacheSettings s) : c_(s.size), max_bytes_(s.max_bytes) {}

  template <class... Opts>
  static std::unique_ptr<ArcCache> New(Opts&&... opts) {
    return std::make_unique<ArcCache>(std::forward<Opts>(opts)...);
  }

  ArcCache(const ArcCache&) = delete;
  ArcCache& operator=(const ArcCache&) = delete;

  // A look-up of a ghost still counts as a request (it adapts p and may demote another entry)
  // but reports not found.
  std::optional<std::pair<V, SystemTime>> GetWithExpire(std::string_view key) {
    std::lock_guard lk(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    Entry* e = &it->second;
    Req(e);
    if (e->ghost) return std::nullopt;
    return std::pair<V, SystemTime>{e->value, detail::FromUnixSeconds(e->expires)};
  }

  // The key may be a std::string (moved in when given as an rvalue) or a std::string_view; it is
  // copied only for a new entry. `bytes` is what the value holds beyond itself; a value that would
  // not fit the byte capacity even alone is not stored, and an older value under its key is dropped.
  template <class Q>
  void SetWithExpire(Q&& key, V value, SystemTime t, size_t bytes = 0) {
    const int64_t expires = detail::ToUnixSeconds(t);
    const int64_t cost = static_cast<int64_t>(bytes + std::string_view(key).size() + kEntryOverhead);
    std::lock_guard lk(mu_);
    if (max_bytes_ > 0 && cost > max_bytes_) {
      if (auto it = cache_.find(std::string_view(key)); it != cache_.end()) {
        Entry* e = &it->second;
        if (!e->ghost) bytes_ -= e->bytes;
        Unlink(e);
        cache_.erase(it);
      }
      return;
    }
    auto [it, inserted] = detail::FindOrInsert(cache_, std::forward<Q>(key));
    Entry* e = &it->second;
    if (!inserted && !e->ghost) bytes_ -= e->bytes;
    e->value = std::move(value);
    e->expires = expires;
    e->ghost = false;
    e->bytes = cost;
    bytes_ += cost;
    if (inserted) e->key = &it->first;
    Req(e);
    while (max_bytes_ > 0 && bytes_ > max_bytes_ && DemoteForBytes(e)) {
    }
  }

  // What the resident entries cost, as counted against the byte capacity. Ghosts hold only their
  // keys and are bounded by the capacity in entries instead.
  int64_t Bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }

  // The lists front first and p, for tests and diagnostics.
  struct Snapshot {
    std::vector<std::string> t1, b1, t2, b2;
    int64_t p = 0;
  };
  Snapshot Inspect() {
    std::lock_guard lk(mu_);
    Snapshot s;
    s.t1 = Keys(lists_[kT1]);
    s.b1 = Keys(lists_[kB1]);
    s.t2 = Keys(lists_[kT2]);
    s.b2 = Keys(lists_[kB2]);
    s.p = p_;
    return s;
  }

 private:
  enum ListId : int { kNone = -1, kT1 = 0, kB1 = 1, kT2 = 2, kB2 = 3 };

  struct Links {
    Links* prev = this;
    Links* next = this;
  };
  // Entries live in the table's own nodes; the four lists are threaded through them.
  struct Entry : Links {
    V value{};
    int64_t expires = 0;
    bool ghost = false;
    ListId list = kNone;
    const std::string* key = nullptr;
    int64_t bytes = 0;  // this entry's share of bytes_ while it is resident
  };
  // The table node and its bucket slot.
  static constexpr size_t kEntryOverhead = sizeof(std::pair<const std::string, Entry>) + 2 * sizeof(void*);
  struct List {
    Links head;  // head.next is the most recent entry, head.prev the least recent
    int64_t len = 0;
  };

  int64_t Len(ListId id) const { return lists_[id].len; }

  static std::vector<std::string> Keys(const List& l) {
    std::vector<std::string> out;
    for (const Links* n = l.head.next; n != &l.head; n = n->next)
      out.push_back(*static_cast<const Entry*>(n)->key);
    return out;
  }

  void Unlink(Entry* e) {
    if (e->list == kNone) return;
    e->prev->next = e->next;
    e->next->prev = e->prev;
    --lists_[e->list].len;
    e->list = kNone;
  }

  void MoveToFront(Entry* e, ListId id) {
    Unlink(e);
    List& l = lists_[id];
    e->next = l.head.next;
    e->prev = &l.head;
    l.head.next->prev = e;
    l.head.next = e;
    ++l.len;
    e->list = id;
  }

  Entry* Back(ListId id) {
    List& l = lists_[id];
    return l.len == 0 ? nullptr : static_cast<Entry*>(l.head.prev);
  }

  void Req(Entry* e) {
    switch (e->list) {
      case kT1:
      case kT2:
        MoveToFront(e, kT2);
        return;
      case kB1: {
        const int64_t d = Len(kB1) >= Len(kB2) ? 1 : Len(kB2) / Len(kB1);
        p_ = std::min(p_ + d, c_);
        Replace(e);
        MoveToFront(e, kT2);
        return;
      }
      case kB2: {
        const int64_t d = Len(kB2) >= Len(kB1) ? 1 : Len(kB1) / Len(kB2);
        p_ = std::max<int64_t>(p_ - d, 0);
        Replace(e);
        MoveToFront(e, kT2);
        return;
      }
      case kNone:
        break;
    }
    const int64_t l1 = Len(kT1) + Len(kB1);
    if (l1 == c_) {
      if (Len(kT1) < c_) {
        DelLru(kB1);
        Replace(e);
      } else {
        DelLru(kT1);
      }
    } else if (l1 < c_) {
      const int64_t total = l1 + Len(kT2) + Len(kB2);
      if (total >= c_) {
        if (total == 2 * c_) DelLru(kB2);
        Replace(e);
      }
    }
    MoveToFront(e, kT1);
  }

  void Replace(const Entry* e) {
    const int64_t t1 = Len(kT1);
    Entry* victim;
    ListId to;
    if (t1 > 0 && (t1 > p_ || (e->list == kB2 && t1 == p_))) {
      victim = Back(kT1);
      to = kB1;
    } else {
      victim = Back(kT2);
      to = kB2;
    }
    if (!victim) return;  // nothing resident to demote (only reachable without a positive capacity)
    Demote(victim, to);
  }

  void Demote(Entry* victim, ListId to) {
    if (!victim->ghost) bytes_ -= victim->bytes;
    victim->bytes = 0;
    victim->value = V{};
    victim->ghost = true;
    MoveToFront(victim, to);
  }

  // Over the byte capacity, resident entries become ghosts in the order in which Replace would
  // take them, sparing `keep` (the entry just stored): T1's oldest while T1 is larger than its
  // target p, else T2's oldest. Each step moves an entry from T1 to B1 or from T2 to B2, which
  // keeps the lists' sums within the capacity in entries. False when nothing is left to demote.
  bool DemoteForBytes(const Entry* keep) {
    const bool t1_first = Len(kT1) > 0 && (Len(kT1) > p_ || Len(kT2) == 0);
    for (ListId from : {t1_first ? kT1 : kT2, t1_first ? kT2 : kT1}) {
      // The entry just stored is at the front of its list: the back is it only when it is alone.
      Entry* victim = Back(from);
      if (!victim || victim == keep) continue;
      Demote(victim, from == kT1 ? kB1 : kB2);
      return true;
    }
    return false;
  }

  void DelLru(ListId id) {
    Entry* victim = Back(id);
    if (!victim) return;
    if (!victim->ghost) bytes_ -= victim->bytes;
    Unlink(victim);
    cache_.erase(cache_.find(*victim->key));
  }

  const int64_t c_;
  const int64_t max_bytes_;
  int64_t bytes_ = 0;
  std::mutex mu_;
  int64_t p_ = 0;
  List lists_[4];
  std::unordered_map<std::string, Entry, detail::CacheHash<std::string>, detail::CacheEq<std::string>> cache_;
};

}  // namespace ombrix::cache
