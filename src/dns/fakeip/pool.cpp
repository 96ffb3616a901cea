#include "dns/fakeip/pool.h"

#include "domain/unicode.h"

namespace ombrix::dns::fakeip {

Result<std::shared_ptr<Pool>> Pool::New(const Options& options) {
  const Error invalid = Error::New("ipnet don't have valid ip");
  if (!options.ip_net.IsValid()) return invalid;
  // The network address and the three after it are never handed out.
  std::optional<netip::IpAddr> first = options.ip_net.First().Add(4);
  netip::IpAddr last = options.ip_net.Last();
  if (!first || !(*first < last)) return invalid;
  return std::shared_ptr<Pool>(new Pool(*first, last, options.ip_net));
}

Pool::Pool(netip::IpAddr first, netip::IpAddr last, netip::IpPrefix ipnet)
    : first_(first), last_(last), offset_(*first.Sub(1)), ipnet_(ipnet) {}

namespace {

// Most names arrive in lower-case ASCII already; those need no copy.
bool IsLowerAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

}  // namespace

netip::IpAddr Pool::Lookup(std::string_view host) {
  std::string lowered;
  std::string_view name = host;
  if (!IsLowerAscii(host)) {
    lowered = domain::ToLower(host);
    name = lowered;
  }
  std::lock_guard lk(mux_);
  if (auto ip = store_.GetByHost(name)) return *ip;
  netip::IpAddr ip = Get(name);
  store_.PutByHost(name, ip);
  return ip;
}

std::optional<std::string> Pool::LookBack(const netip::IpAddr& ip) {
  std::lock_guard lk(mux_);
  return store_.GetByIp(ip);
}

netip::IpAddr Pool::Get(std::string_view host) {
  // offset < last always holds, so the step cannot leave the family.
  offset_ = *offset_.Add(1);
  if (!(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  // After the first wrap every address is taken: its old name gives it up.
  if (cycle_ || store_.Exist(offset_)) store_.DelByIp(offset_);
  store_.PutByIp(offset_, host);
  ++changes_;
  return offset_;
}

netip::IpAddr Pool::Offset() const {
  std::lock_guard lk(mux_);
  return offset_;
}

bool Pool::Cycled() const {
  std::lock_guard lk(mux_);
  return cycle_;
}

uint64_t Pool::Changes() const {
  std::lock_guard lk(mux_);
  return changes_;
}

std::pair<PoolState, uint64_t> Pool::Snapshot() const {
  PoolState state;
  state.range = ipnet_;
  std::lock_guard lk(mux_);
  state.offset = offset_;
  state.cycled = cycle_;
  // The store's caches have locks of their own; ours keeps the two tables still while they are read.
  store_.ForEachByIP(
      [&](const netip::IpAddr& ip, const std::string& host) { state.entries.emplace_back(ip, host); });
  return {std::move(state), changes_};
}

Error Pool::Restore(const PoolState& state) {
  if (!(state.range == ipnet_)) {
    return Error::Format("range {} is not the configured {}", state.range.String(), ipnet_.String());
  }
  auto usable = [&](const netip::IpAddr& ip) { return !(ip < first_) && ip < last_; };
  // The offset may stand just before the first address: nothing handed out yet.
  if (!usable(state.offset) && !(state.offset == *first_.Sub(1))) {
    return Error::Format("address {} lies outside the range", state.offset.String());
  }
  for (const auto& [ip, host] : state.entries) {
    if (!usable(ip)) return Error::Format("address {} lies outside the range", ip.String());
  }
  std::lock_guard lk(mux_);
  offset_ = state.offset;
  cycle_ = state.cycled;
  for (const auto& [ip, host] : state.entries) {
    if (store_.Exist(ip)) store_.DelByIp(ip);
    if (auto held = store_.GetByHost(host)) store_.DelByIp(*held);
    store_.PutByIp(ip, host);
    store_.PutByHost(host, ip);
  }
  return {};
}

}  // namespace ombrix::dns::fakeip
