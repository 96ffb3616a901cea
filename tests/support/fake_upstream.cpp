/*
 * A scripted DNS upstream on one loopback port, served over UDP, TCP or both by coroutines on a
 * private io_context run by its own thread. Each query is unpacked and handed to the script, whose
 * steps are played in order: wait the delay, then send a packed message or raw bytes, or close.
 * Counters of UDP queries, TCP queries and ended TCP connections sit under a mutex, with a
 * condition variable for tests waiting on them.
 */
#include "support/fake_upstream.h"

#include <arpa/inet.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/knotd.h"

namespace ombrix::testing {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;

struct FakeUpstream::Impl {
  FakeScript script;
  asio::io_context io;
  std::optional<udp::socket> udp_sock;
  std::optional<tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int udp_n = 0, tcp_n = 0, tcp_closed_n = 0;

  void Count(int& what) {
    {
      std::lock_guard lk(mu);
      ++what;
    }
    // Notified after the lock is released, waking any WaitUntil to recheck its predicate.
    cv.notify_all();
  }

  std::vector<FakeStep> Ask(const std::string& wire, bool is_tcp) {
    dnsmsg::Message q;
    // A query that does not unpack gets no steps, so no reply.
    if (auto err = dnsmsg::Message::Unpack(wire, q)) return {};
    return script(q, is_tcp);
  }

  static std::string Bytes(const FakeStep& s) {
    // Raw bytes win over the message; a message that fails to pack becomes empty bytes.
    if (!s.raw.empty()) return s.raw;
    auto packed = s.msg.Pack();
    return packed ? *packed : std::string();
  }

  awaitable<void> Pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(io, d);
    co_await t.async_wait(use_awaitable);
  }

  // The bytes waiting in the receive queue of the UDP socket bound to `local` (the client's socket),
  // read from /proc/net/udp; -1 when no such socket exists.
  static long ReceiveQueue(const udp::endpoint& local) {
    const auto addr = local.address().to_v4().to_bytes();  // /proc prints the address in host order
    char want[32];
    std::snprintf(want, sizeof want, "%02X%02X%02X%02X:%04X", addr[3], addr[2], addr[1], addr[0],
                  local.port());
    std::ifstream f("/proc/net/udp");
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, loc, rem, st, queues;
      if (!(in >> slot >> loc >> rem >> st >> queues) || loc != want) continue;
      const auto colon = queues.find(':');
      if (colon == std::string::npos) return -1;
      // The fifth field reads tx_queue:rx_queue in hex; the part after the colon is the receive
      // queue in bytes.
      return std::strtol(queues.c_str() + colon + 1, nullptr, 16);
    }
    return -1;
  }

  // A flood of datagrams must not overrun the client's receive buffer (about 256 small datagrams
  // with the default size) however long the client's thread is kept off the CPU: a lost datagram
  // is a lost reply. Before each send the upstream waits until the client's queue is below a
  // quarter of the default buffer; the client gives no other sign of having read.
  awaitable<void> WaitForRoom(const udp::endpoint& client) {
    constexpr long kRoom = 212992 / 4;
    asio::steady_timer t(io);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A missing socket gives -1, which ends the wait at once; after 30 seconds the upstream sends
    // anyway.
    while (ReceiveQueue(client) > kRoom && std::chrono::steady_clock::now() < give_up) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(use_awaitable);
    }
  }

  // Query and sender are taken by value because the coroutine outlives the receive buffer, which
  // ServeUdp reuses for the next datagram.
  awaitable<void> AnswerUdp(std::string wire, udp::endpoint from) {
    // A failure ends only this answer; the serving loop carries on.
    try {
      for (const auto& step : Ask(wire, false)) {
        co_await Pause(step.delay);
        if (step.kind == FakeStep::kClose) continue;
        co_await WaitForRoom(from);
        co_await udp_sock->async_send_to(asio::buffer(Bytes(step)), from, use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  awaitable<void> ServeUdp() {
    std::vector<char> buf(65535);
    for (;;) {
      udp::endpoint from;
      size_t n = 0;
      try {
        n = co_await udp_sock->async_receive_from(asio::buffer(buf), from, use_awaitable);
      } catch (const std::system_error& e) {
        // Cancelling or closing the socket ends the loop; other receive errors are skipped.
        if (e.code() == asio::error::operation_aborted) co_return;
        continue;
      }
      // Counted before the script runs, so a query with no reply still counts.
      Count(udp_n);
      // Each answer runs as its own coroutine, so a delayed reply does not hold up later queries.
      asio::co_spawn(io, AnswerUdp(std::string(buf.data(), n), from), asio::detached);
    }
  }

  awaitable<void> ServeConn(tcp::socket sock) {
    try {
      for (;;) {
        uint8_t len[2];
        co_await asio::async_read(sock, asio::buffer(len), use_awaitable);
        // A two-byte big-endian length precedes each message: bytes 0x00 0x1d announce 29 bytes.
        std::string wire((len[0] << 8) | len[1], '\0');
        co_await asio::async_read(sock, asio::buffer(wire), use_awaitable);
        Count(tcp_n);
        for (const auto& step : Ask(wire, true)) {
          co_await Pause(step.delay);
          if (step.kind == FakeStep::kClose) {
            // A scripted close returns here, before tcp_closed_n is counted; only the loop ending
            // on an error, such as the client's end of stream, counts.
            sock.close();
            co_return;
          }
          std::string out = Bytes(step);
          std::string framed;
          framed += char(out.size() >> 8);
          framed += char(out.size() & 0xff);
          framed += out;
          co_await asio::async_write(sock, asio::buffer(framed), use_awaitable);
        }
      }
    } catch (const std::system_error&) {
      // The client went away (end of stream or reset), or the upstream is shutting down.
    }
    Count(tcp_closed_n);
  }

  awaitable<void> ServeTcp() {
    for (;;) {
      try {
        tcp::socket s = co_await acceptor->async_accept(use_awaitable);
        asio::co_spawn(io, ServeConn(std::move(s)), asio::detached);
      } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) co_return;
      }
    }
  }
};

FakeUpstream::FakeUpstream(FakeScript script, Options opts) : impl_(std::make_shared<Impl>()) {
  impl_->script = std::move(script);
  const auto lo = asio::ip::make_address_v4("127.0.0.1");
  // Eleven attempts in all, because the port can be taken between FreeLoopbackPort's check and
  // these binds; the last failure is rethrown.
  for (int attempt = 0;; ++attempt) {
    try {
      const uint16_t port = FreeLoopbackPort();
      if (opts.udp) impl_->udp_sock.emplace(impl_->io, udp::endpoint(lo, port));
      if (opts.tcp) {
        impl_->acceptor.emplace(impl_->io);
        impl_->acceptor->open(tcp::v4());
        impl_->acceptor->set_option(asio::socket_base::reuse_address(true));
        impl_->acceptor->bind(tcp::endpoint(lo, port));
        impl_->acceptor->listen();
      }
      impl_->port = port;
      break;
    } catch (const std::system_error&) {
      impl_->udp_sock.reset();
      // Both are reset so no socket of a failed attempt stays bound.
      impl_->acceptor.reset();
      if (attempt >= 10) throw;
    }
  }
  if (impl_->udp_sock) asio::co_spawn(impl_->io, impl_->ServeUdp(), asio::detached);
  if (impl_->acceptor) asio::co_spawn(impl_->io, impl_->ServeTcp(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeUpstream::~FakeUpstream() {
  // stop makes run return on the I/O thread, and join waits for it before the sockets go with
  // Impl.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakeUpstream::Port() const {
  return impl_->port;
}

int FakeUpstream::UdpQueries() const {
  std::lock_guard lk(impl_->mu);
  return impl_->udp_n;
}
int FakeUpstream::TcpQueries() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tcp_n;
}
int FakeUpstream::TcpClosed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tcp_closed_n;
}

bool FakeUpstream::WaitUntil(const std::function<bool(int, int, int)>& pred,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  // The predicate sees (udp, tcp, closed) under the lock; the result is its value when the wait
  // ends, false when `limit` passed with it still false.
  return impl_->cv.wait_for(lk, limit, [&] { return pred(impl_->udp_n, impl_->tcp_n, impl_->tcp_closed_n); });
}

dnsmsg::Message FakeUpstream::Reply(const dnsmsg::Message& q, uint16_t rcode) {
  dnsmsg::Message m;
  m.SetRcode(q, rcode);
  return m;
}

dnsmsg::Message FakeUpstream::ReplyA(const dnsmsg::Message& q, const std::vector<std::string>& addrs) {
  dnsmsg::Message m;
  m.SetReply(q);
  for (const auto& a : addrs) {
    dnsmsg::RR rr;
    // Each address becomes an A record named as the first question, or with an empty name when
    // there is none, with TTL 60.
    rr.name = q.question.empty() ? dnsmsg::Name() : q.question[0].name;
    rr.type = dnsmsg::kTypeA;
    rr.ttl = 60;
    dnsmsg::rdata::A rd;
    if (::inet_pton(AF_INET, a.c_str(), rd.addr.data()) != 1) throw std::invalid_argument(a);
    rr.data = rd;
    m.answer.push_back(std::move(rr));
  }
  return m;
}

}  // namespace ombrix::testing
