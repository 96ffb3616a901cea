/*
 * Runs the UDP and TCP listener loops as asio coroutines and decides, for each request, whether to
 * drop it, answer it from its header, or pass it to the RequestHandler. ServeUdp wraps each socket
 * in a UdpSocketState whose loop reads datagrams in batches, limits the requests in flight and
 * queues replies for batched sends. ServeTcp runs one accept loop that spawns a coroutine per
 * connection; it reads length-prefixed messages under time limits. Every state shares one Tracker:
 * Shutdown posts a stop to each loop's executor and then waits for the Tracker's future, which is
 * fulfilled when the last state holding it is freed.
 */
#include "dns/server/server_facility.h"

#include <array>
#include <future>
#include <list>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "dns/reply_rules.h"
#include "platform/socket.h"

namespace ombrix::dns {

asio::awaitable<Error> ResponseWriter::WritePacked(std::string_view wire) {
  dnsmsg::Message msg;
  // Fallback for writers that do not override it; UdpWriter sends the bytes directly.
  if (Error err = dnsmsg::Message::Unpack(wire, msg)) co_return err;
  msg.compress = true;
  co_return co_await WriteMsg(msg);
}

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// After this many loop turns the UDP loop yields once to the tasks it has spawned.
constexpr int kReadBurst = 32;

// Released when the last loop, request and socket of an instance is gone.
class Tracker {
 public:
  // The promise is fulfilled here, so the future becomes ready only when every loop, spawned
  // request, pending send and posted flush holding this Tracker has released it.
  ~Tracker() { done_.set_value(); }
  std::future<void> Future() { return done_.get_future(); }

 private:
  std::promise<void> done_;
};

// ---------------------------------------------------------------------------------------------
// UDP

struct UdpSocketState : std::enable_shared_from_this<UdpSocketState> {
  UdpSocketState(asio::ip::udp::socket s, std::shared_ptr<RequestHandler> h, FacilitySettings st,
                 std::shared_ptr<Tracker> t)
      : sock(std::move(s)),
        wake(sock.get_executor()),
        handler(std::move(h)),
        settings(st),
        tracker(std::move(t)) {}

  asio::ip::udp::socket sock;
  // Set to expire never and only cancelled: by a finishing request at the in-flight limit, or by
  // Shutdown.
  asio::steady_timer wake;  // wakes the loop when it waits for room among the requests in flight
  std::shared_ptr<RequestHandler> handler;
  FacilitySettings settings;
  std::shared_ptr<Tracker> tracker;
  size_t inflight = 0;
  bool stopping = false;

  // Replies of one turn of the event loop leave together in one system call where the system
  // has a batched send: the first one queued schedules the flush, which runs once the requests
  // that are ready have had their turn. Replies that find the socket full wait for room.
  static constexpr size_t kMaxQueued = 64;
  struct Outgoing {
    std::string wire;
    asio::ip::udp::endpoint to;
  };
  // Strings past `queued` keep their capacity, so steady traffic reuses buffers instead of
  // allocating for each reply.
  std::vector<Outgoing> outbox;  // the first `queued` are waiting; the rest keep their capacity
  size_t queued = 0;
  // Cleared for good the first time the system reports batched sends as unsupported.
  bool batched_send = true;

  asio::awaitable<Error> Send(std::string_view wire, const asio::ip::udp::endpoint& to) {
    if (batched_send) {
      // On the batched path success is returned at queue time; a later send failure never reaches
      // the writer.
      Queue(wire, to);
      co_return Error{};
    }
    // Sends at once when the socket has room, which it nearly always has; waits otherwise.
    std::error_code ec;
    sock.send_to(asio::buffer(wire.data(), wire.size()), to, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [ec2, n] = co_await sock.async_send_to(asio::buffer(wire.data(), wire.size()), to, kTuple);
      (void)n;
      ec = ec2;
    }
    if (ec) co_return Error::FromCode(ec);
    co_return Error{};
  }

  void Queue(std::string_view wire, const asio::ip::udp::endpoint& to) {
    if (queued == outbox.size()) outbox.emplace_back();
    Outgoing& o = outbox[queued++];
    o.wire.assign(wire);
    o.to = to;
    // The first reply of a turn posts one Flush behind the handlers that are already ready;
    // reaching 64 flushes inline so the batch array never overflows. Example: 70 replies in one
    // turn flush 64 inline, then the 65th is again the first and posts another flush. The flush
    // posted earlier may run with nothing queued, which does nothing.
    if (queued == 1) {
      asio::post(sock.get_executor(), [self = shared_from_this()] { self->Flush(); });
    } else if (queued == kMaxQueued) {
      Flush();
    }
  }

  void Flush() {
    std::array<platform::OutgoingDatagram, kMaxQueued> batch;
    size_t done = 0;
    while (done < queued) {
      const size_t n = std::min(queued - done, kMaxQueued);
      for (size_t i = 0; i < n; ++i) {
        const Outgoing& o = outbox[done + i];
        batch[i] = {o.wire.data(), o.wire.size(), o.to.data(), o.to.size()};
      }
      std::error_code ec;
      const size_t sent = platform::SendDatagrams(sock.native_handle(), std::span(batch.data(), n), ec);
      // Switches to one-at-a-time sends for the rest of this batch and every later reply; their
      // errors are ignored.
      if (ec == std::errc::not_supported) {
        batched_send = false;
        for (size_t i = done; i < queued; ++i) {
          std::error_code sec;
          sock.send_to(asio::buffer(outbox[i].wire), outbox[i].to, 0, sec);
        }
        break;
      }
      if (ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block) {
        // The socket buffer is full: the rest wait for room in a task of their own, so that no
        // answered query loses its reply and the loop goes on reading meanwhile.
        for (size_t i = done; i < queued; ++i) SendLater(std::move(outbox[i].wire), outbox[i].to);
        break;
      }
      // Example: ten queued and `sent` = 4 with no error, so the next round starts at the fifth.
      // An error on the fifth skips only that one.
      done += ec ? 1 : sent;  // a datagram refused for itself (an unreachable peer) is not retried
    }
    queued = 0;
  }

  // Sends now without waiting: queued for the batch where there is one, else straight to the
  // socket, and from a task of its own when the socket has no room.
  void SendSoon(std::string_view wire, const asio::ip::udp::endpoint& to) {
    if (batched_send) {
      Queue(wire, to);
      return;
    }
    std::error_code ec;
    sock.send_to(asio::buffer(wire.data(), wire.size()), to, 0, ec);
    // Only a full socket defers the reply; any other send error drops it.
    if (ec == asio::error::would_block || ec == asio::error::try_again) SendLater(std::string(wire), to);
  }

  void SendLater(std::string wire, asio::ip::udp::endpoint to) {
    // The reply is copied and the state held, so the socket and the Tracker stay alive until this
    // send completes; its result is ignored.
    asio::co_spawn(
        sock.get_executor(),
        [](std::shared_ptr<UdpSocketState> self, std::string w,
           asio::ip::udp::endpoint peer) -> asio::awaitable<void> {
          (void)co_await self->sock.async_send_to(asio::buffer(w), peer, kTuple);
        }(shared_from_this(), std::move(wire), to),
        asio::detached);
  }
};

class UdpWriter final : public ResponseWriter {
 public:
  // Holds the state by reference; ServeUdpRequest keeps the owning shared_ptr alive for as long as
  // the writer exists.
  UdpWriter(UdpSocketState& st, const asio::ip::udp::endpoint& peer) : st_(st), peer_(peer) {}
  asio::awaitable<Error> WriteMsg(const dnsmsg::Message& msg) override {
    std::string wire;
    wire.reserve(512);
    if (Error err = msg.Pack(wire)) co_return err;
    co_return co_await st_.Send(wire, peer_);
  }
  asio::awaitable<Error> WritePacked(std::string_view wire) override { return st_.Send(wire, peer_); }
  std::string RemoteAddr() const override { return EndpointString(peer_); }

 private:
  UdpSocketState& st_;
  asio::ip::udp::endpoint peer_;
};

asio::awaitable<void> ServeUdpRequest(std::shared_ptr<UdpSocketState> st, MsgPtr req,
                                      asio::ip::udp::endpoint peer) {
  struct Done {
    UdpSocketState& st;
    ~Done() {
      // Runs on every exit, including a thrown handler. It wakes the loop only when the count
      // falls from the limit, the one case in which the loop can be waiting: with udp_max_inflight
      // 100, 100 → 99 cancels the timer.
      if (st.inflight-- == st.settings.udp_max_inflight) st.wake.cancel();
    }
  } done{*st};
  UdpWriter w(*st, peer);
  try {
    co_await st->handler->ServeDns(w, std::move(req));
  } catch (const std::exception&) {
    // A handler fault costs this request its reply, never the listener.
  }
}

asio::awaitable<void> UdpLoop(std::shared_ptr<UdpSocketState> st) {
  // The datagrams waiting on the socket are read a batch per system call where the system allows
  // it (recvmmsg), into buffers this loop keeps for its lifetime; one at a time elsewhere.
  constexpr size_t kBatch = 16;
  // Each of the 16 slots gets `cap` bytes of one buffer: a udp_buffer of 4096 gives 64 KiB that
  // the loop reuses.
  const size_t cap = std::min<size_t>(st->settings.udp_buffer, 65536);
  std::vector<char> storage(kBatch * cap);
  std::array<asio::ip::udp::endpoint, kBatch> peers;
  std::array<platform::DatagramSlot, kBatch> slots;
  for (size_t i = 0; i < kBatch; ++i) {
    slots[i].data = storage.data() + i * cap;
    slots[i].capacity = cap;
    slots[i].addr = peers[i].data();
    slots[i].addr_capacity = peers[i].capacity();
  }
  bool batched = true;
  size_t have = 0, next = 0;
  std::string wire;
  int burst = 0;
  for (;;) {
    // Set by Shutdown's task, which is posted to this socket's executor.
    if (st->stopping) break;
    // Let the requests read so far run before reading more: answers go out while the socket
    // still holds queries, which keeps both latency and the number of tasks in memory low.
    if (++burst == kReadBurst) {
      burst = 0;
      co_await asio::post(st->sock.get_executor(), asio::use_awaitable);
      continue;
    }
    // New reads stop at the in-flight limit until a request finishes or Shutdown cancels the wait.
    if (st->inflight >= st->settings.udp_max_inflight) {
      st->wake.expires_at(asio::steady_timer::time_point::max());
      co_await st->wake.async_wait(kTuple);
      continue;
    }
    // A new read happens only once every datagram of the last batch has been handled.
    if (next == have) {
      have = next = 0;
      std::error_code ec;
      if (batched) {
        have = platform::ReceiveDatagrams(st->sock.native_handle(), slots, ec);
        // Falls back to receive_from for the rest of the loop and retries at once.
        if (ec == std::errc::not_supported) {
          batched = false;
          continue;
        }
      } else {
        slots[0].size = st->sock.receive_from(asio::buffer(slots[0].data, cap), peers[0], 0, ec);
        slots[0].addr_size = peers[0].size();
        if (!ec) have = 1;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again ||
          ec == std::errc::resource_unavailable_try_again) {
        // The wait yields to other tasks, so the burst count restarts. A cancelled wait comes back
        // as operation_aborted and loops to the `stopping` check.
        burst = 0;
        auto [wec] = co_await st->sock.async_wait(asio::socket_base::wait_read, kTuple);
        if (wec && wec != asio::error::operation_aborted) break;
        continue;
      }
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        continue;  // e.g. a port-unreachable report for an earlier reply: not our listener's fault
      }
      // The batched receive reports each sender's address length; the endpoints are resized to
      // match before use.
      for (size_t i = 0; i < have; ++i) peers[i].resize(slots[i].addr_size);
    }
    const platform::DatagramSlot& slot = slots[next];
    const asio::ip::udp::endpoint& peer = peers[next];
    ++next;
    // Datagrams shorter than a DNS header are dropped without a reply.
    if (slot.size < dnsmsg::kHeaderLen) continue;
    // The raw datagram is offered to the service's packed path before any parsing; `wire` is
    // reused as the output buffer across datagrams.
    if (st->handler->TryPackedReply(std::string_view(slot.data, slot.size), wire)) {
      st->SendSoon(wire, peer);
      continue;
    }
    Admission a = Admit(std::string_view(slot.data, slot.size));
    switch (a.kind) {
      case Admission::kDrop:
        break;
      case Admission::kReply:
        wire.clear();
        if (!a.reply.Pack(wire)) {
          std::error_code sec;
          // Header-only replies go straight to the socket and never through the outbox.
          st->sock.send_to(asio::buffer(wire), peer, 0, sec);  // a full socket buffer drops it
        }
        break;
      case Admission::kServe:
        // Counted before the spawn; the request's Done guard takes it back off.
        ++st->inflight;
        asio::co_spawn(st->sock.get_executor(), ServeUdpRequest(st, std::move(a.request), peer),
                       asio::detached);
        break;
    }
  }
}

class UdpInstance final : public Listener {
 public:
  UdpInstance(std::vector<std::shared_ptr<UdpSocketState>> states, std::future<void> done, std::string local)
      : states_(std::move(states)), done_(std::move(done)), local_(std::move(local)) {}
  ~UdpInstance() override { Shutdown(); }

  void Shutdown() override {
    std::lock_guard lk(mu_);
    // A second call, including the one from the destructor, finds the list empty and returns at
    // once.
    if (states_.empty()) return;
    for (auto& st : states_) {
      asio::post(st->sock.get_executor(), [st] {
        st->stopping = true;
        std::error_code ec;
        st->sock.cancel(ec);
        st->wake.cancel();
      });
    }
    // Drops this instance's references so that only the loops and their tasks still hold the
    // Tracker; the wait returns once they have all ended.
    states_.clear();
    done_.wait();
  }
  std::string LocalAddr() const override { return local_; }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<UdpSocketState>> states_;
  std::future<void> done_;
  std::string local_;
};

// ---------------------------------------------------------------------------------------------
// TCP

struct TcpServerState;

struct TcpConn : std::enable_shared_from_this<TcpConn> {
  explicit TcpConn(asio::ip::tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  asio::ip::tcp::socket sock;
  asio::steady_timer timer;
  uint64_t generation = 0;

  // Arms the time limit of the next operation; when it passes, the operation is cancelled.
  void Arm(std::chrono::milliseconds limit) {
    const uint64_t gen = ++generation;
    timer.expires_after(limit);
    timer.async_wait([weak = weak_from_this(), gen](std::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->generation != gen) return;
      std::error_code ignored;
      self->sock.cancel(ignored);
    });
  }
  void Disarm() {
    ++generation;
    timer.cancel();
  }
};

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
  // Weak, so Shutdown can cancel live connections without keeping finished ones alive.
  std::list<std::weak_ptr<TcpConn>> conns;
};

class TcpWriter final : public ResponseWriter {
 public:
  TcpWriter(TcpConn& c, std::chrono::milliseconds limit) : c_(c), limit_(limit) {}
  asio::awaitable<Error> WriteMsg(const dnsmsg::Message& msg) override {
    // Two bytes are reserved for the big-endian length prefix that Pack appends after. Example: a
    // 300-byte message gets 0x01 0x2C.
    std::string wire(2, '\0');
    if (Error err = msg.Pack(wire)) co_return err;
    const size_t len = wire.size() - 2;
    if (len > 0xffff) co_return Error::New("dns: message too large");
    wire[0] = static_cast<char>(len >> 8);
    wire[1] = static_cast<char>(len & 0xff);
    c_.Arm(limit_);
    auto [ec, n] = co_await asio::async_write(c_.sock, asio::buffer(wire), kTuple);
    (void)n;
    c_.Disarm();
    if (ec) {
      // Tells ServeTcpConn to end the connection after this request.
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

asio::awaitable<void> ServeTcpConn(std::shared_ptr<TcpServerState> st, asio::ip::tcp::socket sock) {
  auto conn = std::make_shared<TcpConn>(std::move(sock));
  st->conns.push_front(conn);
  // A list iterator stays valid while other connections come and go, so Unlist can erase this
  // entry on any exit.
  auto pos = st->conns.begin();
  struct Unlist {
    TcpServerState& st;
    std::list<std::weak_ptr<TcpConn>>::iterator pos;
    ~Unlist() { st.conns.erase(pos); }
  } unlist{*st, pos};

  std::string body;
  // At most tcp_max_queries messages are read per connection. The first read gets tcp_first_read,
  // later ones tcp_idle, and the limit covers both the prefix and the body.
  for (int served = 0; served < st->settings.tcp_max_queries && !st->stopping; ++served) {
    conn->Arm(served == 0 ? st->settings.tcp_first_read : st->settings.tcp_idle);
    std::array<uint8_t, 2> prefix{};
    auto [ec, n] = co_await asio::async_read(conn->sock, asio::buffer(prefix), kTuple);
    if (!ec) {
      // Example: the prefix 0x00 0x1d reads a 29-byte body. A zero prefix gives an empty body,
      // which is skipped below.
      body.resize(static_cast<size_t>(prefix[0]) << 8 | prefix[1]);
      std::tie(ec, n) = co_await asio::async_read(conn->sock, asio::buffer(body), kTuple);
    }
    conn->Disarm();
    if (ec || st->stopping) break;
    // A message shorter than a header gets no reply but still counts toward the query limit.
    if (body.size() < dnsmsg::kHeaderLen) continue;

    Admission a = Admit(body);
    TcpWriter w(*conn, st->settings.tcp_write);
    if (a.kind == Admission::kReply) {
      (void)co_await w.WriteMsg(a.reply);
    } else if (a.kind == Admission::kServe) {
      try {
        co_await st->handler->ServeDns(w, std::move(a.request));
      } catch (const std::exception&) {
        // Unlike UDP, a handler fault ends the whole connection.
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
    // Checked before the error, so a connection accepted during the stop is dropped with its
    // socket.
    if (st->stopping) break;
    if (ec) {
      // Any other accept error ends the TCP listener; temporary ones retry after a 10 ms pause.
      if (!TemporaryAcceptError(ec)) break;
      st->backoff.expires_after(std::chrono::milliseconds(10));
      co_await st->backoff.async_wait(kTuple);
      continue;
    }
    // Each connection runs on the acceptor's executor.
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
    if (!st_) return;
    // Closing the acceptor aborts the pending accept. Cancelling each live socket makes its
    // pending read or write fail, so its connection loop breaks out and closes the socket.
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

Admission Admit(std::string_view wire) {
  Admission a;
  auto h = dnsmsg::ParseHeader(wire);
  if (!h || h->Response()) return a;
  const uint8_t op = h->Opcode();
  if (op != dnsmsg::kOpcodeQuery && op != dnsmsg::kOpcodeNotify) {
    a.kind = Admission::kReply;
    a.reply = HeaderReply(*h, op, dnsmsg::kRcodeNotImplemented);
    return a;
  }
  if (h->qdcount != 1 || h->ancount > 1 || h->nscount > 1 || h->arcount > 2) {
    a.kind = Admission::kReply;
    a.reply = HeaderReply(*h, dnsmsg::kOpcodeQuery, dnsmsg::kRcodeFormatError);
    return a;
  }
  auto req = std::make_shared<dnsmsg::Message>();
  if (Error err = dnsmsg::Message::Unpack(wire, *req)) {
    a.kind = Admission::kReply;
    a.reply = HeaderReply(*h, dnsmsg::kOpcodeQuery, dnsmsg::kRcodeFormatError);
    // The FORMERR reply carries whatever question the failed unpack decoded.
    a.reply.question = std::move(req->question);
    return a;
  }
  a.kind = Admission::kServe;
  a.request = std::move(req);
  return a;
}

std::shared_ptr<Listener> ServeUdp(std::vector<asio::ip::udp::socket> sockets,
                                   std::shared_ptr<RequestHandler> handler, FacilitySettings settings) {
  auto tracker = std::make_shared<Tracker>();
  auto done = tracker->Future();
  std::string local;
  std::vector<std::shared_ptr<UdpSocketState>> states;
  for (auto& s : sockets) {
    std::error_code ec;
    // The address is taken from the first socket; the others share it or were bound to it.
    if (local.empty()) local = EndpointString(s.local_endpoint(ec));
    // Needed for the direct send_to and receive_from attempts, which must report would_block
    // instead of waiting.
    s.non_blocking(true, ec);
    states.push_back(std::make_shared<UdpSocketState>(std::move(s), handler, settings, tracker));
  }
  // Dropped here so that the states are the only owners; otherwise the future would never become
  // ready and Shutdown would wait forever.
  tracker.reset();
  for (auto& st : states) asio::co_spawn(st->sock.get_executor(), UdpLoop(st), asio::detached);
  return std::make_shared<UdpInstance>(std::move(states), std::move(done), std::move(local));
}

std::shared_ptr<Listener> ServeTcp(asio::ip::tcp::acceptor acceptor, std::shared_ptr<RequestHandler> handler,
                                   FacilitySettings settings) {
  auto tracker = std::make_shared<Tracker>();
  auto done = tracker->Future();
  std::error_code ec;
  std::string local = EndpointString(acceptor.local_endpoint(ec));
  auto st =
      std::make_shared<TcpServerState>(std::move(acceptor), std::move(handler), settings, std::move(tracker));
  asio::co_spawn(st->acceptor.get_executor(), TcpAcceptLoop(st), asio::detached);
  return std::make_shared<TcpInstance>(std::move(st), std::move(done), std::move(local));
}

}  // namespace ombrix::dns
