/*
 * Holds the fake-IP pool's tables as two LRU caches, name to address and address to name, which
 * each method updates separately.
 */
#include "dns/fakeip/memory_store.h"

namespace ombrix::dns::fakeip {

std::optional<netip::IpAddr> MemoryStore::GetByHost(std::string_view host) {
  auto ip = cache_ip_.Get(host);
  // Touching the reverse entry keeps an address whose name is still being asked for from turning
  // least recently used.
  if (ip) (void)cache_host_.Get(*ip);
  return ip;
}

void MemoryStore::PutByHost(std::string_view host, const netip::IpAddr& ip) {
  cache_ip_.Set(std::string(host), ip);
}

std::optional<std::string> MemoryStore::GetByIp(const netip::IpAddr& ip) {
  return cache_host_.Get(ip);
}

void MemoryStore::PutByIp(const netip::IpAddr& ip, std::string_view host) {
  cache_host_.Set(ip, std::string(host));
}

void MemoryStore::DelByIp(const netip::IpAddr& ip) {
  // The name is removed first, while the address still leads to it.
  if (auto host = cache_host_.Get(ip)) cache_ip_.Delete(*host);
  cache_host_.Delete(ip);
}

bool MemoryStore::Exist(const netip::IpAddr& ip) {
  return cache_host_.Exist(ip);
}

}  // namespace ombrix::dns::fakeip
