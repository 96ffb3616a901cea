#include "component/fakeip/pool.h"

#include "common/unicode.h"

namespace ombrix::fakeip {

Result<std::shared_ptr<Pool>> Pool::New(const Options& options) {
  const Error invalid = Error::New("ipnet don't have valid ip");
  if (!options.IPNet.IsValid()) return invalid;
  // The network address and the three after it are never handed out.
  std::optional<netip::IPAddr> first = options.IPNet.First().Add(4);
  netip::IPAddr last = options.IPNet.Last();
  if (!first || !(*first < last)) return invalid;
  return std::shared_ptr<Pool>(new Pool(*first, last, options.IPNet));
}

Pool::Pool(netip::IPAddr first_, netip::IPAddr last_, netip::IPPrefix ipnet_)
    : first(first_), last(last_), offset(*first_.Sub(1)), ipnet(ipnet_) {}

namespace {

// Most names arrive in lower-case ASCII already; those need no copy.
bool isLowerASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

}  // namespace

netip::IPAddr Pool::Lookup(std::string_view host) {
  std::string lowered;
  std::string_view name = host;
  if (!isLowerASCII(host)) {
    lowered = unicode::ToLower(host);
    name = lowered;
  }
  std::lock_guard lk(mux);
  if (auto ip = store.GetByHost(name)) return *ip;
  netip::IPAddr ip = get(name);
  store.PutByHost(name, ip);
  return ip;
}

netip::IPAddr Pool::get(std::string_view host) {
  // offset < last always holds, so the step cannot leave the family.
  offset = *offset.Add(1);
  if (!(offset < last)) {
    cycle = true;
    offset = first;
  }
  // After the first wrap every address is taken: its old name gives it up.
  if (cycle || store.Exist(offset)) store.DelByIP(offset);
  store.PutByIP(offset, host);
  return offset;
}

netip::IPAddr Pool::Offset() const {
  std::lock_guard lk(mux);
  return offset;
}

bool Pool::Cycled() const {
  std::lock_guard lk(mux);
  return cycle;
}

}  // namespace ombrix::fakeip
