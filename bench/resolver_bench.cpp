// The resolver's hot paths: a cache hit (time and heap allocations per call), a burst of identical
// questions on an empty cache, and forwarding throughput to a local knotd beside knotd asked
// directly with the same concurrency.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <memory>
#include <new>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.h"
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
