// Encrypted QUIC upstreams beside plain UDP, in one run, against the same knotd on loopback: DNS
// over QUIC and DNS over HTTPS over HTTP/3 (both through the Go test server in front of that
// knotd) with 1 and 64 queries in flight over one connection; and the first answer of a cold
// HTTP/3 client with a full handshake beside one that resumes and sends its request in 0-RTT.
//
// Counters: connections (and so handshakes) the server saw per benchmark, 0-RTT connections.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "common/base64.h"
#include "dns/upstream/doh_h3.h"
#include "dns/upstream/doq.h"
#include "dns/upstream/plain.h"
#include "log/log.h"
#include "support/go_quic_server.h"
#include "support/knotd.h"
#include "support/quic_test_server.h"
#include "support/test_ca.h"

namespace {

using namespace ombrix;
using namespace std::chrono_literals;

constexpr int kBatch = 512;  // queries per benchmark iteration

struct Peers {
  Peers() : cert(testing::TestCa::Get().Localhost()), server({cert.cert, cert.key, knotd.Addr()}) {}
  testing::CertFiles cert;
  testing::Knotd knotd;
  testing::GoQuicServer server;
};

Peers& P() {
  static Peers* p = new Peers();  // lives for the whole run; its processes end with it
  return *p;
}

dns::ConstMsgPtr Query(uint16_t id) {
  dnsmsg::Message q;
  q.id = id;
  q.recursion_desired = true;
  q.question.push_back({*dnsmsg::Name::FromText("a.test."), dnsmsg::kTypeA, dnsmsg::kClassINET});
  return std::make_shared<const dnsmsg::Message>(std::move(q));
}

// One query through whatever carries it; false on failure.
using Ask = std::function<asio::awaitable<bool>(uint16_t id)>;

// `kBatch` queries with `inflight` of them outstanding at any time, spread over the runtime.
bool RunBatch(async::Runtime& rt, int inflight, const Ask& ask) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::future<void>> workers;
  for (int w = 0; w < inflight; ++w) {
    workers.push_back(asio::co_spawn(
        rt.Next(),
        [&]() -> asio::awaitable<void> {
          for (int i; (i = next.fetch_add(1)) < kBatch;) {
            if (!co_await ask(static_cast<uint16_t>(i))) ok = false;
          }
        },
        asio::use_future));
  }
  for (auto& w : workers) w.get();
  return ok;
}

void Report(benchmark::State& state, int conns_before, int zero_rtt_before = -1) {
  auto c = P().server.Connections();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["connections"] = c.doq + c.h3 - conns_before;
  if (zero_rtt_before >= 0) state.counters["0rtt"] = c.zero_rtt - zero_rtt_before;
}

// Runs the batches of one benchmark through `client`.
void RunClient(benchmark::State& state, async::Runtime& rt, const std::shared_ptr<dns::DnsClient>& client) {
  Ask ask = [&](uint16_t id) -> asio::awaitable<bool> {
    auto r = co_await client->ExchangeContext(async::Context::Background(), Query(id));
    co_return r.err.ok();
  };
  for (auto _ : state) {
    if (!RunBatch(rt, static_cast<int>(state.range(0)), ask)) state.SkipWithError("a query failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PlainUdp(benchmark::State& state) {
  async::Runtime rt(2);
  RunClient(state, rt, dns::NewClient(P().knotd.Addr(), nullptr, "", {}));
}

void BM_DoQ(benchmark::State& state) {
  async::Runtime rt(2);
  const auto before = P().server.Connections();
  RunClient(state, rt, dns::NewDoQ("127.0.0.1:" + std::to_string(P().server.DoqPort()), nullptr, {}));
  Report(state, before.doq + before.h3);
}

// The client's own ceiling: our in-process ngtcp2 server, which answers by itself.
void BM_DoQOwnServer(benchmark::State& state) {
  async::Runtime rt(2);
  testing::QuicTestServer srv({P().cert.cert, P().cert.key});
  RunClient(state, rt, dns::NewDoQ(srv.Addr(), nullptr, {}));
  state.counters["connections"] = srv.Connections();
}

dns::H3Upstream Upstream(const std::shared_ptr<tls::SessionCache>&) {
  dns::H3Upstream up;
  up.host = "127.0.0.1:" + std::to_string(P().server.H3Port());
  up.url = "https://" + up.host + "/dns-query";
  up.server_name = "127.0.0.1";
  up.http_versions = {"h3"};
  up.dialer = dns::NewDnsDialer(nullptr);
  up.quic_config = std::make_shared<dns::QuicConfigHolder>();
  return up;
}

std::shared_ptr<const tls::TlsConfig> Tls(std::shared_ptr<tls::SessionCache> sessions) {
  auto t = std::make_shared<tls::TlsConfig>();
  t->server_name = "127.0.0.1";
  t->next_protos = {"h3"};
  t->session_cache = std::move(sessions);
  return *tls::GetTlsConfig({t, ""});
}

std::shared_ptr<dns::Http3Transport> MakeH3(async::Runtime& rt,
                                            const std::shared_ptr<tls::SessionCache>& sessions) {
  auto fut = asio::co_spawn(
      rt.Next(),
      [sessions]() -> asio::awaitable<std::shared_ptr<dns::Http3Transport>> {
        auto t =
            co_await dns::CreateTransportH3(async::Context::Background(), Upstream(sessions), Tls(sessions));
        co_return t ? *t : nullptr;
      },
      asio::use_future);
  return fut.get();
}

// One DoH GET over HTTP/3, as the DoH client sends it: ID 0, base64url, Accept header, reply unpacked.
asio::awaitable<bool> AskH3(dns::Http3Transport& t, uint16_t id) {
  auto q = *Query(id);
  q.id = 0;
  net::Http3Request req;
  req.authority = "127.0.0.1";
  req.path = "/dns-query?dns=" + Base64UrlEncode(*q.Pack());
  req.headers = {{"accept", "application/dns-message"}};
  auto r = co_await t.RoundTrip(async::Context::Background(), std::move(req));
  if (!r || r->status != 200) co_return false;
  dnsmsg::Message m;
  co_return dnsmsg::Message::Unpack(r->body, m).ok();
}

void BM_DoH3(benchmark::State& state) {
  async::Runtime rt(2);
  const auto before = P().server.Connections();
  auto t = MakeH3(rt, std::make_shared<tls::SessionCache>());
  if (!t) {
    state.SkipWithError("no HTTP/3 transport");
    return;
  }
  Ask ask = [&](uint16_t id) { return AskH3(*t, id); };
  for (auto _ : state) {
    if (!RunBatch(rt, static_cast<int>(state.range(0)), ask)) state.SkipWithError("a query failed");
  }
  t->Close();
  Report(state, before.doq + before.h3);
}

// The first answer of a new HTTP/3 connection: range(0) == 0 a full handshake (no ticket), 1 a
// resumed connection that sends its request in 0-RTT.
void BM_ColdFirstAnswerH3(benchmark::State& state) {
  async::Runtime rt(1);
  const bool early = state.range(0) == 1;
  auto warm = std::make_shared<tls::SessionCache>();
  if (early) {
    auto t = MakeH3(rt, warm);
    std::promise<bool> p;
    asio::co_spawn(rt.Next(), AskH3(*t, 1), [&](std::exception_ptr, bool ok) { p.set_value(ok); });
    p.get_future().get();
    std::this_thread::sleep_for(20ms);  // the ticket comes after the answer
    t->Close();
  }
  const auto before = P().server.Connections();
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh cache for the full handshake; the warm one (holding the latest ticket) for 0-RTT.
    auto sessions = early ? warm : std::make_shared<tls::SessionCache>();
    auto t = MakeH3(rt, sessions);  // the probe sends nothing: h3 alone runs no race
    state.ResumeTiming();
    auto ok = asio::co_spawn(rt.Next(), AskH3(*t, 2), asio::use_future).get();
    state.PauseTiming();
    if (!ok) state.SkipWithError("query failed");
    if (early) std::this_thread::sleep_for(5ms);  // let the next ticket arrive
    t->Close();
    state.ResumeTiming();
  }
  state.counters["connections"] = P().server.Connections().h3 - before.h3;
  state.counters["0rtt"] = P().server.Connections().zero_rtt - before.zero_rtt;
}

struct Quiet {
  Quiet() { log::SetLevel(log::LogLevel::kError); }
} quiet;

}  // namespace

BENCHMARK(BM_PlainUdp)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoQ)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoQOwnServer)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoH3)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdFirstAnswerH3)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);
BENCHMARK_MAIN();
