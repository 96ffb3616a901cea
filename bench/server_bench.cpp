// The listener's per-query cost: the in-process path of a fake-ip answer (admission, service,
// chain, truncation, packing), and UDP serving over loopback with the two ways of spreading one
// address over several threads (SO_REUSEPORT sockets, or one socket shared by every thread).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "dns/fakeip/pool.h"
#include "dns/fakeip/skipper.h"
#include "dns/reply_rules.h"
#include "dns/resolver/resolver.h"
#include "dns/server/server.h"
#include "dns/server/service.h"
#include "dnsmsg/util.h"
#include "log/log.h"
#include "net/listen_config.h"

namespace ombrix::dns {
namespace {

std::string QueryWire(const std::string& name, uint16_t id) {
  dnsmsg::Message m;
  m.id = id;
  m.recursion_desired = true;
  m.question.push_back({*dnsmsg::Name::FromText(name), dnsmsg::kTypeA, dnsmsg::kClassINET});
  m.extra.push_back(dnsmsg::NewOpt(1232, false));
  return *m.Pack();
}

std::shared_ptr<ChainService> FakeIpService() {
  EnhancerConfig c;
  c.enhanced_mode = kDnsFakeIp;
  c.fake_ip_pool = *dns::fakeip::Pool::New({*netip::IpPrefix::Parse("198.18.0.1/16"), 0, false});
  c.fake_ip_skipper = *dns::fakeip::BuildSkipper(
      std::span<const std::string_view>(dns::fakeip::kDefaultFakeIpFilter), "blacklist");
  c.fake_ip_ttl = 1;
  return NewChainService(nullptr, NewEnhancer(c));
}

asio::awaitable<void> FakeIpLoop(benchmark::State& state, ChainService& svc,
                                 const std::vector<std::string>& wires) {
  size_t i = 0;
  std::string out;
  for (auto _ : state) {
    const std::string& wire = wires[i++ % wires.size()];
    Admission a = Admit(wire);
    MsgResult r = co_await svc.ServeMsg({}, a.request);
    r.msg->compress = true;
    out.clear();
    if (state.range(0) == 0) {  // measure by truncating, then pack: the listener's former order
      r.msg->Truncate(1232);
      (void)r.msg->Pack(out);
    } else if (r.msg->Pack(out) || out.size() > 1232) {  // pack once, truncate only what is too big
      r.msg->Truncate(1232);
      out.clear();
      (void)r.msg->Pack(out);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// Everything a fake-ip query costs between the two system calls, without the log line.
void BM_FakeIPQueryPath(benchmark::State& state) {
  log::SetLevel(log::LogLevel::kSilent);  // the info line is measured by the load test, not here
  auto svc = FakeIpService();
  std::vector<std::string> wires;
  for (int i = 0; i < 1000; ++i) wires.push_back(QueryWire("n" + std::to_string(i) + ".example.com.", 1));
  asio::io_context io;
  asio::co_spawn(io, FakeIpLoop(state, *svc, wires), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
  log::SetLevel(log::LogLevel::kInfo);
}
BENCHMARK(BM_FakeIPQueryPath)->ArgName("pack_once")->Arg(0)->Arg(1);

// Keeps the reply's bytes; the full path's last step before the socket.
class SinkWriter final : public ResponseWriter {
 public:
  asio::awaitable<Error> WriteMsg(const dnsmsg::Message& msg) override {
    out.clear();
    co_return msg.Pack(out);
  }
  asio::awaitable<Error> WritePacked(std::string_view w) override {
    out.assign(w);
    co_return Error{};
  }
  std::string RemoteAddr() const override { return {}; }
  std::string out;
};

// The listener's work for one datagram between the two system calls: the packed path when it
// answers, else admission and the handler on a task of its own, as the UDP loop does it.
asio::awaitable<void> DatagramLoop(benchmark::State& state, ListenerPairHandler& h,
                                   const std::vector<std::string>& wires, bool packed) {
  size_t i = 0;
  SinkWriter w;
  std::string out;
  int64_t fast = 0;
  for (auto _ : state) {
    const std::string& wire = wires[i++ % wires.size()];
    if (packed && h.TryPackedReply(wire, out)) {
      ++fast;
      benchmark::DoNotOptimize(out.data());
      continue;
    }
    Admission a = Admit(wire);
    co_await h.ServeDns(w, std::move(a.request));
    benchmark::DoNotOptimize(w.out.data());
  }
  state.counters["packed"] = static_cast<double>(fast) / static_cast<double>(state.iterations());
}

void RunDatagrams(benchmark::State& state, const std::shared_ptr<QueryService>& svc,
                  const std::vector<std::string>& wires) {
  auto server = std::make_shared<ListenerPair>(svc);
  ListenerPairHandler h(server, true);
  asio::io_context io;
  asio::co_spawn(io, DatagramLoop(state, h, wires, state.range(0) == 1), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}

// Fake-IP answers, full chain against the packed path (the info line is off here: the load test
// measures it).
void BM_FakeIPDatagram(benchmark::State& state) {
  log::SetLevel(log::LogLevel::kSilent);
  std::vector<std::string> wires;
  for (int i = 0; i < 1000; ++i) wires.push_back(QueryWire("n" + std::to_string(i) + ".example.com.", 1));
  RunDatagrams(state, FakeIpService(), wires);
  log::SetLevel(log::LogLevel::kInfo);
}
BENCHMARK(BM_FakeIPDatagram)->ArgName("packed")->Arg(0)->Arg(1);

// Cache hits on 1,000 names (a CNAME and two addresses each, as in the load test's zone), full
// chain against the packed path.
void BM_CacheHitDatagram(benchmark::State& state) {
  log::SetLevel(log::LogLevel::kSilent);
  auto r = std::make_shared<Resolver>();
  r->cache = cache::NewLruExpiringCache<CacheEntryPtr>(cache::WithSize(4096));
  std::vector<std::string> wires;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "h" + std::to_string(i) + ".example.com.";
    wires.push_back(QueryWire(name, static_cast<uint16_t>(i)));
    dnsmsg::Message q;
    (void)dnsmsg::Message::Unpack(wires.back(), q);
    dnsmsg::Message reply;
    reply.SetReply(q);
    reply.recursion_available = true;
    reply.answer.push_back({q.question[0].name, dnsmsg::kTypeCNAME, dnsmsg::kClassINET, 3600,
                            dnsmsg::rdata::NameRD{*dnsmsg::Name::FromText("edge.example.net.")}});
    reply.answer.push_back({*dnsmsg::Name::FromText("edge.example.net."), dnsmsg::kTypeA, dnsmsg::kClassINET,
                            300, dnsmsg::rdata::A{{1, 2, 3, 4}}});
    reply.answer.push_back({*dnsmsg::Name::FromText("edge.example.net."), dnsmsg::kTypeA, dnsmsg::kClassINET,
                            300, dnsmsg::rdata::A{{5, 6, 7, 8}}});
    PutMsgToCache(*r->cache, q.question[0], reply);
  }
  EnhancerConfig c;  // normal mode: every question reaches the resolver
  RunDatagrams(state, NewChainService(r, NewEnhancer(c)), wires);
  log::SetLevel(log::LogLevel::kInfo);
}
BENCHMARK(BM_CacheHitDatagram)->ArgName("packed")->Arg(0)->Arg(1);

// A service that answers at once, so that the sockets and the threads are what is measured.
class EchoService final : public QueryService {
 public:
  asio::awaitable<MsgResult> ServeMsg(async::Context, ConstMsgPtr r) override {
    co_return MsgResult{dns::HandleMsgWithEmptyAnswer(*r, dns::kNegativeAnswerTtl), {}};
  }
};

uint16_t FreePort() {
  asio::io_context io;
  asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

// 16 client threads, each keeping a window of 16 queries in flight on its own socket.
void BM_UdpServe(benchmark::State& state) {
  const bool reuseport = state.range(0) == 0;
  const int threads = static_cast<int>(state.range(1));
  ListenerHost host(ListenerHostOptions{std::make_shared<async::Runtime>(threads),
                                        reuseport ? UdpScaling::kReusePort : UdpScaling::kSharedSocket,
                                        {}});
  const uint16_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  host.ReCreateServer(addr, std::make_shared<net::SimpleListenConfig>(), std::make_shared<EchoService>());
  host.CurrentPair()->WaitBound();
  const std::string wire = QueryWire("bench.example.com.", 7);

  constexpr int kClients = 16, kWindow = 16;
  std::atomic<int64_t> total{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    std::atomic<int64_t> done{0};
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(0x7f000001);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[512];
        for (int round = 0; round < 200; ++round) {
          for (int k = 0; k < kWindow; ++k) ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
          for (int k = 0; k < kWindow; ++k) {
            if (::recv(fd, buf, sizeof buf, 0) <= 0) break;  // a lost datagram ends the window
            done.fetch_add(1, std::memory_order_relaxed);
          }
        }
        ::close(fd);
      });
    }
    for (auto& t : clients) t.join();
    total += done.load();
  }
  state.SetItemsProcessed(total.load());
  host.ReCreateServer("", nullptr, nullptr);
}
BENCHMARK(BM_UdpServe)
    ->ArgNames({"shared", "threads"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 4})
    ->Args({1, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrix::dns

BENCHMARK_MAIN();
