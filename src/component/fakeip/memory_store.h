// The pool's name <-> address tables, kept in memory for the life of the process: two LRU
// caches without size bound or expiry. The pool decides what to evict; the caches only keep
// the tables consistent under their own locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/lru.h"
#include "common/netip.h"

namespace ombrix::fakeip {

class MemoryStore {
 public:
  // The address of the name; a hit also refreshes the address's entry.
  std::optional<netip::IPAddr> GetByHost(std::string_view host);
  void PutByHost(std::string_view host, const netip::IPAddr& ip);
  // The name that holds the address.
  std::optional<std::string> GetByIP(const netip::IPAddr& ip);
  void PutByIP(const netip::IPAddr& ip, std::string_view host);
  // Forgets the address and the name that held it.
  void DelByIP(const netip::IPAddr& ip);
  // Whether the address is held; leaves the recency order alone.
  bool Exist(const netip::IPAddr& ip);

 private:
  common::LruCache<std::string, netip::IPAddr> cache_ip_;    // name -> address
  common::LruCache<netip::IPAddr, std::string> cache_host_;  // address -> name
};

}  // namespace ombrix::fakeip
