// The pool's name <-> address tables, kept in memory for the life of the process: two LRU
// caches without size bound or expiry. The pool decides what to evict; the caches only keep
// the tables consistent under their own locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cache/lru.h"
#include "common/netip.h"

namespace ombrix::dns::fakeip {

class MemoryStore {
 public:
  // The address of the name; a hit also refreshes the address's entry.
  std::optional<netip::IpAddr> GetByHost(std::string_view host);
  void PutByHost(std::string_view host, const netip::IpAddr& ip);
  // The name that holds the address.
  std::optional<std::string> GetByIp(const netip::IpAddr& ip);
  void PutByIp(const netip::IpAddr& ip, std::string_view host);
  // Forgets the address and the name that held it.
  void DelByIp(const netip::IpAddr& ip);
  // Whether the address is held; leaves the recency order alone.
  bool Exist(const netip::IpAddr& ip);
  // Calls fn(ip, host) for every pair, the least recently used first.
  template <class F>
  void ForEachByIP(F&& fn) {
    cache_host_.ForEach(std::forward<F>(fn));
  }

 private:
  cache::LruCache<std::string, netip::IpAddr> cache_ip_;    // name -> address
  cache::LruCache<netip::IpAddr, std::string> cache_host_;  // address -> name
};

}  // namespace ombrix::dns::fakeip
