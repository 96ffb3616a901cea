// Queries per second through our upstream clients to one unbound on loopback, side by side in one
// run: plain UDP, DNS over TLS and DNS over HTTPS (HTTP/2), with 1 and with 64 queries in flight.
// Each transport's counters say how many connections and handshakes the whole run needed.
//
// The first query of each client pays its handshake; the figures are over many thousand queries.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "dns/upstream/doh.h"
#include "dns/upstream/dot.h"
#include "dns/upstream/plain.h"
#include "support/dns_peers.h"

namespace {

using namespace ombrix;

// Per in-flight query, the queries of one benchmark iteration.
constexpr int kQueriesPerWorker = 50;

struct Peers {
  Peers() {
    testing::TestCa::Get();  // before the first TLS client: the trust store is read once
    testing::Unbound::Options o;
    o.threads = 2;
    unbound = std::make_unique<testing::Unbound>(o);
    udp = dns::NewClient(unbound->DnsAddr(), nullptr, "", {});
    dot = dns::NewDoTClient(unbound->TlsAddr(), nullptr, {});
    doh = *dns::NewDoHClient(unbound->HttpsUrl(), nullptr, false, {});
  }
  std::unique_ptr<testing::Unbound> unbound;
  async::Runtime rt{4};
  dns::ClientPtr udp;
  std::shared_ptr<dns::DoTClient> dot;
  std::shared_ptr<dns::DoHClient> doh;
};

Peers& P() {
  static Peers* p = new Peers();  // lives until the program ends, with unbound
  return *p;
}

dns::ConstMsgPtr Query(uint16_t id) {
  auto m = std::make_shared<dnsmsg::Message>();
  m->id = id;
  m->recursion_desired = true;
  m->question.push_back({*dnsmsg::Name::FromText("a.test."), dnsmsg::kTypeA, dnsmsg::kClassINET});
  return m;
}

// `inflight` workers, spread over the runtime's threads, each asking kQueriesPerWorker queries one
// after another under the resolver's 5-second limit; returns the failures.
int Run(const dns::ClientPtr& client, int inflight) {
  std::vector<std::future<int>> workers;
  for (int w = 0; w < inflight; ++w) {
    workers.push_back(asio::co_spawn(
        P().rt.Next(),
        [client, w]() -> asio::awaitable<int> {
          int failures = 0;
          for (int i = 0; i < kQueriesPerWorker; ++i) {
            auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::seconds(5));
            auto r = co_await client->ExchangeContext(
                ctx, Query(static_cast<uint16_t>(w * kQueriesPerWorker + i)));
            cancel();
            if (r.err || !r.msg || r.msg->answer.empty()) ++failures;
          }
          co_return failures;
        },
        asio::use_future));
  }
  int failures = 0;
  for (auto& f : workers) failures += f.get();
  return failures;
}

void Report(benchmark::State& state, int failures, int dials, int handshakes) {
  state.SetItemsProcessed(state.iterations() * state.range(0) * kQueriesPerWorker);
  state.counters["failures"] = failures;
  state.counters["connections"] = dials;
  state.counters["handshakes"] = handshakes;
}

void BM_PlainUDP(benchmark::State& state) {
  int failures = 0;
  for (auto _ : state) failures += Run(P().udp, static_cast<int>(state.range(0)));
  // One socket per query: no connection to keep.
  Report(state, failures, 0, 0);
}

void BM_DoT(benchmark::State& state) {
  int failures = 0;
  const auto before = P().dot->GetStats();
  for (auto _ : state) failures += Run(P().dot, static_cast<int>(state.range(0)));
  const auto after = P().dot->GetStats();
  Report(state, failures, after.dials - before.dials, after.handshakes - before.handshakes);
}

void BM_DoH2(benchmark::State& state) {
  int failures = 0;
  const auto before = P().doh->GetStats();
  for (auto _ : state) failures += Run(P().doh, static_cast<int>(state.range(0)));
  const auto after = P().doh->GetStats();
  Report(state, failures, after.dials - before.dials, after.handshakes - before.handshakes);
}

BENCHMARK(BM_PlainUDP)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoT)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoH2)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
