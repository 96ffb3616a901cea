// The resolver's hot paths: a cache hit (time and heap allocations per call), a burst of identical
// questions on an empty cache, and forwarding throughput to a local knotd beside knotd asked
// directly with the same concurrency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <latch>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "cache/clock.h"
#include "dns/resolver/builder.h"
#include "dns/resolver/resolver.h"
#include "dns/upstream/plain.h"
#include "log/log.h"
#include "support/knotd.h"

// Every heap allocation of the process is counted, so a benchmark can report allocations per call.
namespace {
std::atomic<uint64_t> g_allocs{0};
}
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace ombrix::dns {
namespace {

using namespace asio::experimental::awaitable_operators;

dnsmsg::Name N(std::string_view s) {
  return dnsmsg::Name::FromText(s).value();
}

MsgPtr Query(std::string_view name, uint16_t type, uint16_t id) {
  auto m = std::make_shared<dnsmsg::Message>();
  m->id = id;
  m->recursion_desired = true;
  m->question.push_back({N(name), type, dnsmsg::kClassINET});
  return m;
}

testing::Knotd& Knot() {
  static testing::Knotd k;
  return k;
}

std::shared_ptr<Resolver> KnotResolver() {
  Config c;
  c.main = {NameServer{"", Knot().Addr(), {}, false}};
  auto r = NewResolver(c);
  if (!r) throw std::runtime_error(r.error().Text());
  return r.value();
}

// ---- prefetch: a Zipf replay over names with short TTLs ----

// Answers at once, every name with the same TTL.
class InstantUpstream final : public DnsClient {
 public:
  explicit InstantUpstream(uint32_t ttl) : ttl_(ttl) {}
  std::string Address() const override { return "instant"; }
  asio::awaitable<MsgResult> ExchangeContext(async::Context, ConstMsgPtr q) override {
    auto r = std::make_shared<dnsmsg::Message>();
    r->SetReply(*q);
    r->answer.push_back(
        {q->question[0].name, dnsmsg::kTypeA, dnsmsg::kClassINET, ttl_, dnsmsg::rdata::A{{1, 2, 3, 4}}});
    co_return MsgResult{std::move(r), {}};
  }

 private:
  uint32_t ttl_;
};

// 1,000 names asked Zipf-distributed (s = 1) at 500 q/s of simulated time, every answer with TTL
// 10 s, from an upstream that answers at once. Reports the share of answers served stale (TTL 1,
// while refreshing) and as misses (the caller waited for upstream), as the cache stood when each
// question came, with prefetch off (0) and on (1); "top" counts the 50 most asked names only (each
// asked more than once a second), the rest being asked too seldom to be hit late in a lifetime.
void BM_ZipfReplayShortTTL(benchmark::State& state) {
  constexpr int kNames = 1000;
  constexpr int kQueries = 50000;
  constexpr auto kStep = std::chrono::milliseconds(2);
  std::vector<double> cum(kNames);
  double sum = 0;
  for (int k = 0; k < kNames; ++k) cum[k] = sum += 1.0 / (k + 1);
  std::vector<MsgPtr> queries;
  for (int k = 0; k < kNames; ++k)
    queries.push_back(Query("n" + std::to_string(k) + ".test.", dnsmsg::kTypeA, 1));
  uint64_t rng = 42;
  std::vector<int> order(kQueries);
  for (auto& o : order) {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>(rng >> 11) / static_cast<double>(1ULL << 53) * sum;
    o = static_cast<int>(std::lower_bound(cum.begin(), cum.end(), u) - cum.begin());
  }
  int64_t stale = 0, miss = 0, total = 0, top_stale = 0, top_total = 0;
  for (auto _ : state) {
    cache::ScopedFakeClock clock{cache::WallClock::now()};
    auto r = std::make_shared<Resolver>();
    r->cache = Config{}.NewCache();
    r->main = {std::make_shared<InstantUpstream>(10)};
    r->prefetch = state.range(0) != 0;
    asio::io_context io(1);
    for (int i : order) {
      const auto& q = queries[i];
      auto e = r->cache->GetWithExpire(q->question[0].ToText());
      const bool top = i < 50;
      if (!e) {
        ++miss;
      } else if (e->second < cache::Now()) {
        ++stale;
        top_stale += top;
      }
      ++total;
      top_total += top;
      asio::co_spawn(io, r->ExchangeContext({}, q), asio::detached);
      io.run();  // the answer, and any refresh it started
      io.restart();
      clock.Advance(kStep);
    }
  }
  state.counters["stale_%"] = 100.0 * static_cast<double>(stale) / static_cast<double>(total);
  state.counters["miss_%"] = 100.0 * static_cast<double>(miss) / static_cast<double>(total);
  state.counters["top_stale_%"] = 100.0 * static_cast<double>(top_stale) / static_cast<double>(top_total);
}
BENCHMARK(BM_ZipfReplayShortTTL)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- cache hit ----

void BM_ResolverCacheHit(benchmark::State& state) {
  auto r = std::make_shared<Resolver>();
  r->cache = Config{}.NewCache();
  auto q = Query("www.example.com.", dnsmsg::kTypeA, 7);
  dnsmsg::Message reply;
  reply.SetReply(*q);
  reply.answer.push_back({N("www.example.com."), dnsmsg::kTypeCNAME, dnsmsg::kClassINET, 3600,
                          dnsmsg::rdata::NameRD{N("edge.example.net.")}});
  reply.answer.push_back(
      {N("edge.example.net."), dnsmsg::kTypeA, dnsmsg::kClassINET, 300, dnsmsg::rdata::A{{1, 2, 3, 4}}});
  reply.answer.push_back(
      {N("edge.example.net."), dnsmsg::kTypeA, dnsmsg::kClassINET, 300, dnsmsg::rdata::A{{5, 6, 7, 8}}});
  PutMsgToCache(*r->cache, q->question[0], reply);

  asio::io_context io(1);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const uint64_t before = g_allocs.load();
        for (auto _ : state) {
          auto res = co_await r->ExchangeContext({}, q);
          benchmark::DoNotOptimize(res.msg.get());
        }
        state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                         static_cast<double>(state.iterations()));
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_ResolverCacheHit);

// ---- burst of identical questions on an empty cache ----

void BM_ResolverBurst1000Identical(benchmark::State& state) {
  auto r = KnotResolver();
  async::Runtime rt(4);
  constexpr int kCallers = 1000;
  int round = 0;
  for (auto _ : state) {
    // A name not asked before: the cache has nothing for it.
    auto q = Query("burst" + std::to_string(round++) + ".test.", dnsmsg::kTypeA, 1);
    std::latch done(kCallers);
    std::atomic<int> failed{0};
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          rt.Next(),
          [&, q]() -> asio::awaitable<void> {
            auto res = co_await r->ExchangeContext({}, q);
            if (res.err) ++failed;
            done.count_down();
          },
          asio::detached);
    }
    done.wait();
    if (failed.load() != 0) state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_ResolverBurst1000Identical)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- forwarding throughput, 64 in flight ----

constexpr int kInFlight = 64;
constexpr int kPerRound = 4096;
std::atomic<uint64_t> g_name{0};

// Distinct names below test. (NXDOMAIN from knotd), never asked twice, so every one is a miss.
MsgPtr NextMissQuery() {
  return Query("m" + std::to_string(g_name.fetch_add(1)) + ".test.", dnsmsg::kTypeA, 0x4242);
}

template <class Ask>
void RunForwarding(benchmark::State& state, Ask ask) {
  asio::io_context io(1);
  int64_t errors = 0;
  const uint64_t allocs_before = g_allocs.load();
  for (auto _ : state) {
    int remaining = kPerRound;
    for (int w = 0; w < kInFlight; ++w) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            while (remaining > 0) {
              --remaining;
              if (!co_await ask(NextMissQuery())) ++errors;
            }
          },
          asio::detached);
    }
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations() * kPerRound);
  state.counters["errors"] = static_cast<double>(errors);
  // Includes knotd-independent work only: everything allocated in this process per query.
  state.counters["allocs/query"] = static_cast<double>(g_allocs.load() - allocs_before) /
                                   static_cast<double>(state.iterations() * kPerRound);
}

void BM_ForwardViaResolver(benchmark::State& state) {
  auto r = KnotResolver();
  RunForwarding(state, [&](MsgPtr q) -> asio::awaitable<bool> {
    auto res = co_await r->ExchangeContext({}, std::move(q));
    co_return !res.err && res.msg->rcode == dnsmsg::kRcodeNameError;
  });
}
BENCHMARK(BM_ForwardViaResolver)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same with the info line per upstream query switched off, to show what logging costs.
void BM_ForwardViaResolverLogSilent(benchmark::State& state) {
  log::SetLevel(log::LogLevel::kSilent);
  BM_ForwardViaResolver(state);
  log::SetLevel(log::LogLevel::kInfo);
}
BENCHMARK(BM_ForwardViaResolverLogSilent)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ForwardViaPlainClient(benchmark::State& state) {
  auto c = NewClient(Knot().Addr(), nullptr, "", {});
  RunForwarding(state, [&](MsgPtr q) -> asio::awaitable<bool> {
    auto res = co_await c->ExchangeContext({}, std::move(q));
    co_return !res.err && res.msg->rcode == dnsmsg::kRcodeNameError;
  });
}
BENCHMARK(BM_ForwardViaPlainClient)->UseRealTime()->Unit(benchmark::kMillisecond);

// knotd asked directly: one connected UDP socket per query, pack, send, receive, unpack.
void BM_ForwardDirectUDP(benchmark::State& state) {
  const asio::ip::udp::endpoint knot(asio::ip::make_address("127.0.0.1"), Knot().Port());
  RunForwarding(state, [&](MsgPtr q) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket sock(ex, asio::ip::udp::v4());
    sock.connect(knot);
    auto wire = q->Pack();
    co_await sock.async_send(asio::buffer(*wire), asio::use_awaitable);
    char buf[4096];
    asio::steady_timer t(ex, std::chrono::seconds(2));
    auto got = co_await (sock.async_receive(asio::buffer(buf), asio::use_awaitable) ||
                         t.async_wait(asio::use_awaitable));
    if (got.index() != 0) co_return false;
    dnsmsg::Message reply;
    if (dnsmsg::Message::Unpack(std::string_view(buf, std::get<0>(got)), reply)) co_return false;
    co_return reply.id == q->id&& reply.rcode == dnsmsg::kRcodeNameError;
  });
}
BENCHMARK(BM_ForwardDirectUDP)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrix::dns

BENCHMARK_MAIN();
