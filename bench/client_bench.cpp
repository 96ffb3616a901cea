// Upstream exchange costs: one plain UDP exchange through the client (dial, task, race, close)
// beside a bare blocking send/receive of the same bytes on loopback (the kernel's floor), and the
// group race over instant in-process clients beside calling one such client directly; the cost of
// the random message ID that every exchange draws.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "dns/resolver/batch.h"
#include "dns/upstream/plain.h"
#include "log/log.h"
#include "net/dns_exchange.h"
#include "platform/platform.h"

namespace {

using namespace ombrix;

// Answers every datagram on 127.0.0.1 with itself, QR set, until stopped.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      char buf[1500];
      for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0 || stop_.load()) return;
        if (n >= 12) buf[2] = static_cast<char>(buf[2] | 0x80);
        ::sendto(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~Echo() {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    // A datagram to ourselves wakes the receiver where shutdown does not.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(s);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

dns::ConstMsgPtr Query() {
  auto m = std::make_shared<dnsmsg::Message>();
  m->id = 0x4242;
  m->recursion_desired = true;
  m->question.push_back({*dnsmsg::Name::FromText("www.example.com."), dnsmsg::kTypeA, dnsmsg::kClassINET});
  return m;
}

// Runs one coroutine to completion on a private io_context.
template <class T>
T Run(asio::io_context& io, asio::awaitable<T> aw) {
  T out{};
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, T v) { out = std::move(v); });
  io.restart();
  io.run();
  return out;
}

void BM_RawUdpRoundTrip(benchmark::State& state) {
  Echo echo;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(echo.Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const std::string wire = *Query()->Pack();
  char buf[4096];
  for (auto _ : state) {
    ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    benchmark::DoNotOptimize(::recv(fd, buf, sizeof buf, 0));
  }
  ::close(fd);
}
BENCHMARK(BM_RawUdpRoundTrip)->UseRealTime();

// The same with a socket of its own per query, as the client must do: the floor for the client.
void BM_RawUdpSocketPerQuery(benchmark::State& state) {
  Echo echo;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(echo.Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string wire = *Query()->Pack();
  char buf[4096];
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    benchmark::DoNotOptimize(::recv(fd, buf, sizeof buf, 0));
    ::close(fd);
  }
}
BENCHMARK(BM_RawUdpSocketPerQuery)->UseRealTime();

void BM_PlainUdpExchange(benchmark::State& state) {
  Echo echo;
  auto c = dns::NewClient("127.0.0.1:" + std::to_string(echo.Port()), nullptr, "", {});
  auto q = Query();
  asio::io_context io(1);
  for (auto _ : state) {
    auto r = Run(io, c->ExchangeContext({}, q));
    if (r.err) state.SkipWithError(r.err.Text().c_str());
    benchmark::DoNotOptimize(r.msg);
  }
}
BENCHMARK(BM_PlainUdpExchange)->UseRealTime();

class Instant final : public dns::DnsClient {
 public:
  explicit Instant(const dnsmsg::Message& q) {
    reply_.SetReply(q);
    reply_.answer.resize(1);
    reply_.answer[0].name = q.question[0].name;
    reply_.answer[0].type = dnsmsg::kTypeA;
    reply_.answer[0].data = dnsmsg::rdata::A{{192, 0, 2, 1}};
  }
  std::string Address() const override { return "udp://192.0.2.1:53"; }
  asio::awaitable<dns::MsgResult> ExchangeContext(async::Context, dns::ConstMsgPtr) override {
    co_return dns::MsgResult{std::make_shared<dnsmsg::Message>(reply_), {}};
  }

 private:
  dnsmsg::Message reply_;
};

void BM_DirectInstantClient(benchmark::State& state) {
  auto q = Query();
  auto c = std::make_shared<Instant>(*q);
  asio::io_context io(1);
  for (auto _ : state) benchmark::DoNotOptimize(Run(io, c->ExchangeContext({}, q)).msg);
}
BENCHMARK(BM_DirectInstantClient);

void BM_BatchExchange(benchmark::State& state) {
  // The race's own cost, without writing its info line to the terminal.
  log::SetLevel(log::LogLevel::kSilent);
  auto q = Query();
  std::vector<dns::ClientPtr> clients;
  for (int i = 0; i < state.range(0); ++i) clients.push_back(std::make_shared<Instant>(*q));
  asio::io_context io(1);
  for (auto _ : state) {
    auto r = Run(io, dns::BatchExchange({}, clients, q));
    benchmark::DoNotOptimize(r.msg);
  }
}
BENCHMARK(BM_BatchExchange)->Arg(1)->Arg(3);

// The same under a caller's context that already ends within the race's limit, as the resolver's
// shared work calls it: a group of one is then asked in place.
void BM_BatchExchangeUnderDeadline(benchmark::State& state) {
  log::SetLevel(log::LogLevel::kSilent);
  auto q = Query();
  std::vector<dns::ClientPtr> clients;
  for (int i = 0; i < state.range(0); ++i) clients.push_back(std::make_shared<Instant>(*q));
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::seconds(5));
  asio::io_context io(1);
  for (auto _ : state) {
    auto r = Run(io, dns::BatchExchange(ctx, clients, q));
    benchmark::DoNotOptimize(r.msg);
  }
  cancel();
}
BENCHMARK(BM_BatchExchangeUnderDeadline)->Arg(1)->Arg(3);

// The message ID of every upstream exchange: a draw from the thread's block of secure bytes, beside
// asking the system for the two bytes each time.
void BM_NewMessageID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(net::NewMessageId());
}
BENCHMARK(BM_NewMessageID);

void BM_MessageIDBySystemCall(benchmark::State& state) {
  for (auto _ : state) {
    uint16_t id = 0;
    platform::SecureRandom(&id, sizeof id);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_MessageIDBySystemCall);

}  // namespace

BENCHMARK_MAIN();
