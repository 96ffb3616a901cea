// A cache hit answered from its packed form must be, byte for byte, what the full path sends for the
// same query: a fuzzed upstream reply is stored for a fuzzed query's question, time moves on by a
// fuzzed number of seconds, and the query is asked of both. Whatever the packed path answers has
// the query's ID and TTLs that are never counted down to 0 and never above the stored ones (a
// TTL that came as 0 may be sent as 1).
//
// Input: one byte of seconds that pass after the store, two bytes of query length, the query, and
// the upstream's reply in the rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Standard headers first: Asio picks its frame allocator by what the library has declared.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "cache/cache.h"
#include "cache/clock.h"
#include "dns/chain/enhancer.h"
#include "dns/resolver/resolver.h"
#include "dns/server/server.h"
#include "dns/server/server_facility.h"
#include "dns/server/service.h"
#include "dnsmsg/message.h"
#include "log/log.h"

using namespace ombrix;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "packed_reply_fuzz: %s\n", what);
    std::abort();
  }
}

class CaptureWriter final : public dns::ResponseWriter {
 public:
  asio::awaitable<Error> WriteMsg(const dnsmsg::Message& msg) override {
    wire.clear();
    Error err = msg.Pack(wire);
    ++writes;
    co_return err;
  }
  asio::awaitable<Error> WritePacked(std::string_view w) override {
    wire.assign(w);
    ++writes;
    co_return Error{};
  }
  std::string RemoteAddr() const override { return "127.0.0.1:5353"; }
  std::string wire;
  int writes = 0;
};

std::shared_ptr<const dns::ResolverEnhancer> Enhancer() {
  static const auto kEnhancer = [] {
    dns::EnhancerConfig c;
    c.enhanced_mode = dns::kDnsNormal;
    c.ipv6 = true;
    return dns::NewEnhancer(c);
  }();
  return kEnhancer;
}

// The records of a message without its OPT records, in order.
std::vector<const dnsmsg::RR*> Records(const dnsmsg::Message& m) {
  std::vector<const dnsmsg::RR*> out;
  for (const auto* section : {&m.answer, &m.ns, &m.extra}) {
    for (const auto& rr : *section) {
      if (rr.type != dnsmsg::kTypeOPT) out.push_back(&rr);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const int elapsed = data[0];
  const size_t qlen = static_cast<size_t>(data[1]) << 8 | data[2];
  if (3 + qlen > size) return 0;
  const std::string_view query = in.substr(3, qlen);
  const std::string_view upstream = in.substr(3 + qlen);

  dns::Admission a = dns::Admit(query);
  if (a.kind != dns::Admission::kServe) return 0;
  dnsmsg::Message reply;
  if (dnsmsg::Message::Unpack(upstream, reply)) return 0;

  static const bool kQuiet = [] {
    log::SetLevel(log::LogLevel::kSilent);
    return true;
  }();
  (void)kQuiet;
  // A store somewhere within a second, then whole seconds on.
  cache::ScopedFakeClock clock(cache::WallClock::time_point(std::chrono::seconds(1'800'000'000)) +
                               std::chrono::milliseconds(data[0] * 7 % 1000));
  auto resolver = std::make_shared<dns::Resolver>();  // no upstream: a miss fails at once
  resolver->cache = cache::NewLruExpiringCache<dns::CacheEntryPtr>(cache::WithSize(16));
  dns::PutMsgToCache(*resolver->cache, a.request->question[0], reply);
  clock.Advance(std::chrono::seconds(elapsed));

  auto server = std::make_shared<dns::ListenerPair>(dns::NewChainService(resolver, Enhancer()));
  dns::ListenerPairHandler udp(server, true);
  std::string fast;
  if (!udp.TryPackedReply(query, fast)) return 0;

  CaptureWriter w;
  asio::io_context io;
  asio::co_spawn(io, udp.ServeDns(w, a.request), asio::detached);
  io.run();
  Check(w.writes == 1, "the full path wrote no reply");
  Check(fast == w.wire, "the packed reply differs from the full path's");

  dnsmsg::Message got;
  Check(!dnsmsg::Message::Unpack(fast, got), "the packed reply does not decode");
  Check(got.id == a.request->id, "the packed reply has another ID");
  const auto stored = Records(reply);
  const auto sent = Records(got);
  Check(stored.size() == sent.size(), "the packed reply has other records");
  // Counting down never reaches 0 and never raises a TTL. A record that came with TTL 0 (only a
  // cached SERVFAIL keeps one) is sent with 0, or with 1 once the entry's last second has come.
  for (size_t i = 0; i < sent.size(); ++i) {
    if (stored[i]->ttl == 0) {
      Check(sent[i]->ttl <= 1, "a TTL that came as 0 grew past 1");
      continue;
    }
    Check(sent[i]->ttl != 0, "a TTL was counted down to 0");
    Check(sent[i]->ttl <= stored[i]->ttl, "a TTL grew");
  }
  return 0;
}
