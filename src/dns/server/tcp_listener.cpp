// The TCP listener: an accept loop, and per connection the length-prefixed requests in order
// under the first-read, idle and write time limits.
#include <array>
#include <future>
#include <list>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "dns/server/listener_tracker.h"
#include "dns/server/server_facility.h"

namespace ombrix::dns {

namespace {

using detail::kTuple;
using detail::Tracker;

struct TcpServerState;

// One connection's socket and the timer that bounds its current read or write; held by shared
// pointer so the timer callback can reach it through a weak one.
struct TcpConn : std::enable_shared_from_this<TcpConn> {
  explicit TcpConn(asio::ip::tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  asio::ip::tcp::socket sock;
  asio::steady_timer timer;
  // Bumped by each Arm and Disarm, so a callback carrying an older value belongs to a finished
  // operation and must not cancel the current one.
  uint64_t generation = 0;

  // Arms the time limit of the next operation; when it passes, the operation is cancelled.
  void Arm(std::chrono::milliseconds limit) {
    const uint64_t gen = ++generation;
    timer.expires_after(limit);
    timer.async_wait([weak = weak_from_this(), gen](std::error_code ec) {
      auto self = weak.lock();
      // Disarm's cancel delivers an error here, and an expired connection or stale generation also
      // returns without touching the socket.
      if (ec || !self || self->generation != gen) return;
      std::error_code ignored;
      // The pending async_read or async_write then completes with an error, which ends the serving
      // loop or fails the write.
      self->sock.cancel(ignored);
    });
  }
  void Disarm() {
    ++generation;
    timer.cancel();
  }
};

// State shared by the accept loop, its connections and Shutdown's posted stop, all of which run on
// the acceptor's executor.
struct TcpServerState : std::enable_shared_from_this<TcpServerState> {
  TcpServerState(asio::ip::tcp::acceptor a, std::shared_ptr<RequestHandler> h, FacilitySettings st,
                 std::shared_ptr<Tracker> t)
      : acceptor(std::move(a)),
        backoff(acceptor.get_executor()),
        handler(std::move(h)),
        settings(st),
        tracker(std::move(t)) {}
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer backoff;
  std::shared_ptr<RequestHandler> handler;
  FacilitySettings settings;
  std::shared_ptr<Tracker> tracker;
  bool stopping = false;
  // Weak, so listing a connection does not keep it alive; Shutdown walks it to cancel the sockets
  // still open.
  std::list<std::weak_ptr<TcpConn>> conns;
};

class TcpWriter final : public ResponseWriter {
 public:
  TcpWriter(TcpConn& c, std::chrono::milliseconds limit) : c_(c), limit_(limit) {}
  asio::awaitable<Error> WriteMsg(const dnsmsg::Message& msg) override {
    // Two bytes are reserved for the length prefix, filled in once packing gives the size.
    std::string wire(2, '\0');
    if (Error err = msg.Pack(wire)) co_return err;
    const size_t len = wire.size() - 2;
    // The TCP prefix is 16 bits, so a message over 65535 bytes cannot be framed.
    if (len > 0xffff) co_return Error::New("dns: message too large");
    wire[0] = static_cast<char>(len >> 8);
    wire[1] = static_cast<char>(len & 0xff);
    // Writes use the same timer as reads, so a peer that stops reading is cut off after tcp_write.
    c_.Arm(limit_);
    auto [ec, n] = co_await asio::async_write(c_.sock, asio::buffer(wire), kTuple);
    (void)n;
    c_.Disarm();
    if (ec) {
      // Makes the serving loop close the connection instead of reading the next request.
      failed_ = true;
      co_return Error::FromCode(ec);
    }
    co_return Error{};
  }
  std::string RemoteAddr() const override {
    std::error_code ec;
    auto ep = c_.sock.remote_endpoint(ec);
    if (ec) return {};
    return EndpointString(ep);
  }
  bool Failed() const { return failed_; }

 private:
  TcpConn& c_;
  std::chrono::milliseconds limit_;
  bool failed_ = false;
};

// Serves requests strictly one after another, each reply written before the next prefix is read,
// up to tcp_max_queries per connection.
asio::awaitable<void> ServeTcpConn(std::shared_ptr<TcpServerState> st, asio::ip::tcp::socket sock) {
  auto conn = std::make_shared<TcpConn>(std::move(sock));
  st->conns.push_front(conn);
  auto pos = st->conns.begin();
  // Erases this connection from the list however the coroutine ends; the stored iterator stays
  // valid because list insertions and erasures elsewhere do not move it.
  struct Unlist {
    TcpServerState& st;
    std::list<std::weak_ptr<TcpConn>>::iterator pos;
    ~Unlist() { st.conns.erase(pos); }
  } unlist{*st, pos};

  std::string body;
  for (int served = 0; served < st->settings.tcp_max_queries && !st->stopping; ++served) {
    // One limit covers both the prefix and the body read: tcp_first_read for the first request,
    // tcp_idle afterwards.
    conn->Arm(served == 0 ? st->settings.tcp_first_read : st->settings.tcp_idle);
    std::array<uint8_t, 2> prefix{};
    auto [ec, n] = co_await asio::async_read(conn->sock, asio::buffer(prefix), kTuple);
    if (!ec) {
      // Big-endian length: prefix bytes 0x01 0x2c give a body of 300 bytes.
      body.resize(static_cast<size_t>(prefix[0]) << 8 | prefix[1]);
      std::tie(ec, n) = co_await asio::async_read(conn->sock, asio::buffer(body), kTuple);
    }
    conn->Disarm();
    if (ec || st->stopping) break;
    // Too short for a header: dropped with no reply, yet it still counts toward tcp_max_queries.
    if (body.size() < dnsmsg::kHeaderLen) continue;

    Admission a = Admit(body);
    TcpWriter w(*conn, st->settings.tcp_write);
    if (a.kind == Admission::kReply) {
      (void)co_await w.WriteMsg(a.reply);
    } else if (a.kind == Admission::kServe) {
      try {
        co_await st->handler->ServeDns(w, std::move(a.request));
      } catch (const std::exception&) {
        // A throwing handler ends only this connection.
        break;
      }
    }
    if (w.Failed()) break;
  }
  std::error_code ignored;
  conn->sock.shutdown(asio::socket_base::shutdown_both, ignored);
  conn->sock.close(ignored);
}

bool TemporaryAcceptError(const std::error_code& ec) {
  // Running out of descriptors or buffers must not end the listener: a flood of connections
  // would otherwise switch TCP off for good.
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == std::errc::protocol_error ||
         ec == asio::error::connection_reset || ec == asio::error::try_again;
}

asio::awaitable<void> TcpAcceptLoop(std::shared_ptr<TcpServerState> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(kTuple);
    // Closing the acceptor makes the pending accept fail, so the flag is checked first to stop
    // rather than treat that as an error.
    if (st->stopping) break;
    if (ec) {
      if (!TemporaryAcceptError(ec)) break;
      // A 10 ms pause keeps an exhausted descriptor table from spinning the loop; any other error
      // ends accepting for good.
      st->backoff.expires_after(std::chrono::milliseconds(10));
      co_await st->backoff.async_wait(kTuple);
      continue;
    }
    // Each detached connection holds its own reference to the state, so the state outlives the
    // accept loop.
    asio::co_spawn(st->acceptor.get_executor(), ServeTcpConn(st, std::move(sock)), asio::detached);
  }
}

class TcpInstance final : public Listener {
 public:
  TcpInstance(std::shared_ptr<TcpServerState> st, std::future<void> done, std::string local)
      : st_(std::move(st)), done_(std::move(done)), local_(std::move(local)) {}
  ~TcpInstance() override { Shutdown(); }

  void Shutdown() override {
    std::lock_guard lk(mu_);
    // The lock plus the reset of st_ make any later call, the destructor's included, return at
    // once.
    if (!st_) return;
    // Runs on the acceptor's executor, which owns the state; setting stopping before closing and
    // cancelling lets each loop see it when its pending operation completes.
    asio::post(st_->acceptor.get_executor(), [st = st_] {
      st->stopping = true;
      std::error_code ec;
      st->acceptor.close(ec);
      st->backoff.cancel();
      for (auto& weak : st->conns) {
        if (auto c = weak.lock()) c->sock.cancel(ec);
      }
    });
    st_.reset();
    // Blocks until the tracker's future is ready; on the executor's own thread the posted stop
    // could never run.
    done_.wait();
  }
  std::string LocalAddr() const override { return local_; }

 private:
  std::mutex mu_;
  std::shared_ptr<TcpServerState> st_;
  std::future<void> done_;
  std::string local_;
};

}  // namespace

std::shared_ptr<Listener> ServeTcp(asio::ip::tcp::acceptor acceptor, std::shared_ptr<RequestHandler> handler,
                                   FacilitySettings settings) {
  auto tracker = std::make_shared<Tracker>();
  auto done = tracker->Future();
  std::error_code ec;
  // Read before the acceptor moves into the state; an error is ignored and yields the default
  // endpoint's text.
  std::string local = EndpointString(acceptor.local_endpoint(ec));
  auto st =
      std::make_shared<TcpServerState>(std::move(acceptor), std::move(handler), settings, std::move(tracker));
  asio::co_spawn(st->acceptor.get_executor(), TcpAcceptLoop(st), asio::detached);
  return std::make_shared<TcpInstance>(std::move(st), std::move(done), std::move(local));
}

}  // namespace ombrix::dns
