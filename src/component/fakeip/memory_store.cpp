/*
 * Holds a name-to-address and an address-to-name table that callers write one side at a time;
 * DelByIP clears both sides of a pair.
 */
#include "component/fakeip/memory_store.h"

namespace ombrix::fakeip {

std::optional<netip::IPAddr> MemoryStore::GetByHost(std::string_view host) {
  auto ip = cache_ip_.Get(host);
  // A hit on the name also touches the address's entry, so both entries of the pair are refreshed
  // together.
  if (ip) (void)cache_host_.Get(*ip);
  return ip;
}

void MemoryStore::PutByHost(std::string_view host, const netip::IPAddr& ip) {
  cache_ip_.Set(std::string(host), ip);
}

std::optional<std::string> MemoryStore::GetByIP(const netip::IPAddr& ip) {
  return cache_host_.Get(ip);
}

void MemoryStore::PutByIP(const netip::IPAddr& ip, std::string_view host) {
  cache_host_.Set(ip, std::string(host));
}

void MemoryStore::DelByIP(const netip::IPAddr& ip) {
  // The name is read before the address entry goes, since afterwards it could no longer be found.
  if (auto host = cache_host_.Get(ip)) cache_ip_.Delete(*host);
  cache_host_.Delete(ip);
}

bool MemoryStore::Exist(const netip::IPAddr& ip) {
  return cache_host_.Exist(ip);
}

}  // namespace ombrix::fakeip
