#include "component/fakeip/memory_store.h"

namespace ombrix::fakeip {

std::optional<netip::IPAddr> memoryStore::GetByHost(std::string_view host) {
  auto ip = cacheIP.Get(host);
  if (ip) (void)cacheHost.Get(*ip);
  return ip;
}

void memoryStore::PutByHost(std::string_view host, const netip::IPAddr& ip) {
  cacheIP.Set(std::string(host), ip);
}

void memoryStore::PutByIP(const netip::IPAddr& ip, std::string_view host) {
  cacheHost.Set(ip, std::string(host));
}

void memoryStore::DelByIP(const netip::IPAddr& ip) {
  if (auto host = cacheHost.Get(ip)) cacheIP.Delete(*host);
  cacheHost.Delete(ip);
}

bool memoryStore::Exist(const netip::IPAddr& ip) {
  return cacheHost.Exist(ip);
}

}  // namespace ombrix::fakeip
