// Helpers for the listener tests: blocking loopback clients with time limits, query builders,
// a scripted service and a log capture.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "dns/server/server.h"
#include "dnsmsg/message.h"
#include "log/log.h"
#include "net/listen_config.h"

namespace ombrix::testing {

inline void SetRecvTimeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline dnsmsg::Message MakeQuery(const std::string& name, uint16_t type, uint16_t id = 4660,
                                 int edns_size = 0, bool do_bit = false) {
  dnsmsg::Message m;
  m.id = id;
  m.recursion_desired = true;
  m.question.push_back({*dnsmsg::Name::FromText(name), type, dnsmsg::kClassINET});
  if (edns_size > 0) m.extra.push_back(dnsmsg::NewOpt(static_cast<uint16_t>(edns_size), do_bit));
  return m;
}

inline std::string PackOrDie(const dnsmsg::Message& m) {
  auto w = m.Pack();
  if (!w) throw std::runtime_error(w.error().Text());
  return *w;
}

class UdpClient {
 public:
  explicit UdpClient(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) : s_(io_) {
    s_.connect({asio::ip::make_address("127.0.0.1"), port});
    SetRecvTimeout(s_.native_handle(), limit);
  }
  void SendRaw(const std::string& bytes) { s_.send(asio::buffer(bytes)); }
  // Plain recv: Asio's blocking calls would wait past the socket's receive time-out.
  std::optional<std::string> RecvRaw() {
    std::string buf(65535, '\0');
    ssize_t n = ::recv(s_.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  std::optional<dnsmsg::Message> Recv() {
    auto raw = RecvRaw();
    if (!raw) return std::nullopt;
    dnsmsg::Message m;
    if (dnsmsg::Message::Unpack(*raw, m)) return std::nullopt;
    return m;
  }
  std::optional<dnsmsg::Message> Exchange(const dnsmsg::Message& q) {
    SendRaw(PackOrDie(q));
    return Recv();
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket s_;
};

class TcpClient {
 public:
  explicit TcpClient(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) : s_(io_) {
    s_.connect({asio::ip::make_address("127.0.0.1"), port});
    SetRecvTimeout(s_.native_handle(), limit);
  }
  void SendRaw(const std::string& bytes) { asio::write(s_, asio::buffer(bytes)); }
  void SendFramed(const std::string& body) {
    std::string f;
    f.push_back(static_cast<char>(body.size() >> 8));
    f.push_back(static_cast<char>(body.size() & 0xff));
    SendRaw(f + body);
  }
  // The next framed message; nothing on end of stream or time-out.
  std::optional<dnsmsg::Message> Recv() {
    unsigned char len[2];
    if (!ReadFull(len, 2)) return std::nullopt;
    std::string body(static_cast<size_t>(len[0]) << 8 | len[1], '\0');
    if (!ReadFull(body.data(), body.size())) return std::nullopt;
    dnsmsg::Message m;
    if (dnsmsg::Message::Unpack(body, m)) return std::nullopt;
    return m;
  }
  std::optional<dnsmsg::Message> Exchange(const dnsmsg::Message& q) {
    SendFramed(PackOrDie(q));
    return Recv();
  }
  // True when the server has closed the connection (read gives end of stream).
  bool ClosedByPeer() {
    char c;
    ssize_t n = ::recv(s_.native_handle(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  asio::ip::tcp::socket& Socket() { return s_; }

 private:
  // Plain recv, so that the receive time-out applies.
  bool ReadFull(void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::recv(s_.native_handle(), c, n, 0);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  asio::io_context io_;
  asio::ip::tcp::socket s_;
};

// A service driven by a coroutine function.
class FuncService final : public dns::QueryService {
 public:
  using Fn = std::function<asio::awaitable<dns::MsgResult>(dns::ConstMsgPtr)>;
  explicit FuncService(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<dns::MsgResult> ServeMsg(async::Context, dns::ConstMsgPtr request) override {
    co_return co_await fn_(std::move(request));
  }

 private:
  Fn fn_;
};

using TestListenConfig = net::SimpleListenConfig;

// Collects the log lines published while it lives.
class LogCapture {
 public:
  LogCapture() : sub_(log::Events().Subscribe(1 << 16)) {}
  ~LogCapture() { log::Events().UnSubscribe(sub_); }
  // Waits for a line containing `needle` (one seen before counts too).
  std::optional<std::string> WaitFor(const std::string& needle) {
    for (const auto& l : seen) {
      if (l.find(needle) != std::string::npos) return l;
    }
    while (auto e = sub_->Next()) {
      seen.push_back(e->payload);
      if (e->payload.find(needle) != std::string::npos) return e->payload;
    }
    return std::nullopt;
  }
  // Stops capturing and returns every line.
  std::vector<std::string> Drain() {
    log::Events().UnSubscribe(sub_);
    while (auto e = sub_->Next()) seen.push_back(e->payload);
    return seen;
  }
  std::vector<std::string> seen;

 private:
  common::Observable<log::Event>::SubscriberPtr sub_;
};

}  // namespace ombrix::testing
