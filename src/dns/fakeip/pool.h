// Pool: hands out one address of a private range per name and remembers the pairs, so that a
// name keeps its fake address; when the range is used up it wraps and reuses addresses in order.
// Safe for concurrent use: each Lookup is one atomic step under the pool's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/netip.h"
#include "common/result.h"
#include "dns/fakeip/memory_store.h"

namespace ombrix::dns::fakeip {

// What a pool holds, as a file keeps it between runs.
struct PoolState {
  netip::IpPrefix range;
  netip::IpAddr offset;  // the address handed out most recently
  bool cycled = false;
  std::vector<std::pair<netip::IpAddr, std::string>> entries;  // least recently used first
};

struct Options {
  netip::IpPrefix ip_net;
  // Carried for the configuration's sake; only 0 and false (unbounded, in memory) are built.
  int size = 0;
  bool persistence = false;
};

class Pool {
 public:
  // Fails with "ipnet don't have valid ip" when the range has no room for an address after
  // network+4 (so an IPv4 range needs at least a /29, an IPv6 range a /125).
  static Result<std::shared_ptr<Pool>> New(const Options& options);

  // The fake address of the name (lower-cased first), allocated on first use. Never fails.
  netip::IpAddr Lookup(std::string_view host);
  // The name that the address stands for, when it is handed out; nothing otherwise.
  std::optional<std::string> LookBack(const netip::IpAddr& ip);

  // The range exactly as configured, e.g. "198.18.0.1/16".
  const netip::IpPrefix& IpNet() const { return ipnet_; }
  std::string String() const { return ipnet_.String(); }

  netip::IpAddr First() const { return first_; }
  netip::IpAddr Last() const { return last_; }
  // The address handed out most recently, and whether the range has been used up once.
  netip::IpAddr Offset() const;
  bool Cycled() const;

  // Grows by one with every address handed out: a writer compares it with the value it saved.
  uint64_t Changes() const;
  // A copy of the pool's tables, and the Changes() value they stand for.
  std::pair<PoolState, uint64_t> Snapshot() const;
  // Takes the tables of an earlier run over. Fails, leaving the pool as it is, when the state's
  // range is not this pool's or an address lies outside the addresses it hands out.
  Error Restore(const PoolState& state);

 private:
  Pool(netip::IpAddr first, netip::IpAddr last, netip::IpPrefix ipnet);
  netip::IpAddr Get(std::string_view host);

  const netip::IpAddr first_;  // network address + 4
  const netip::IpAddr last_;   // all host bits set; never handed out
  netip::IpAddr offset_;
  bool cycle_ = false;
  uint64_t changes_ = 0;
  mutable std::mutex mux_;
  const netip::IpPrefix ipnet_;
  mutable MemoryStore store_;  // read by Snapshot, under mux_
};

}  // namespace ombrix::dns::fakeip
