// Pool: hands out one address of a private range per name and remembers the pairs, so that a
// name keeps its fake address; when the range is used up it wraps and reuses addresses in order.
// Safe for concurrent use: each Lookup is one atomic step under the pool's lock.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "common/netip.h"
#include "common/result.h"
#include "component/fakeip/memory_store.h"

namespace ombrix::fakeip {

struct Options {
  netip::IPPrefix IPNet;
  // Carried for the configuration's sake; only 0 and false (unbounded, in memory) are built.
  int Size = 0;
  bool Persistence = false;
};

class Pool {
 public:
  // Fails with "ipnet don't have valid ip" when the range has no room for an address after
  // network+4 (so an IPv4 range needs at least a /29, an IPv6 range a /125).
  static Result<std::shared_ptr<Pool>> New(const Options& options);

  // The fake address of the name (lower-cased first), allocated on first use. Never fails.
  netip::IPAddr Lookup(std::string_view host);

  // The range exactly as configured, e.g. "198.18.0.1/16".
  const netip::IPPrefix& IPNet() const { return ipnet; }
  std::string String() const { return ipnet.String(); }

  netip::IPAddr First() const { return first; }
  netip::IPAddr Last() const { return last; }
  // The address handed out most recently, and whether the range has been used up once.
  netip::IPAddr Offset() const;
  bool Cycled() const;

 private:
  Pool(netip::IPAddr first, netip::IPAddr last, netip::IPPrefix ipnet);
  netip::IPAddr get(std::string_view host);

  const netip::IPAddr first;  // network address + 4
  const netip::IPAddr last;   // all host bits set; never handed out
  netip::IPAddr offset;
  bool cycle = false;
  mutable std::mutex mux;
  const netip::IPPrefix ipnet;
  memoryStore store;
};

}  // namespace ombrix::fakeip
