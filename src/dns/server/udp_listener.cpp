// The UDP listener: one reading loop per socket, each request served on the loop's executor, and
// the replies of one turn sent together.
#include <array>
#include <future>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "dns/server/listener_tracker.h"
#include "dns/server/server_facility.h"
#include "platform/socket.h"

namespace ombrix::dns {

namespace {

using detail::kTuple;
using detail::Tracker;

constexpr int kReadBurst = 32;

struct UdpSocketState : std::enable_shared_from_this<UdpSocketState> {
  UdpSocketState(asio::ip::udp::socket s, std::shared_ptr<RequestHandler> h, FacilitySettings st,
                 std::shared_ptr<Tracker> t)
      : sock(std::move(s)),
        wake(sock.get_executor()),
        handler(std::move(h)),
        settings(st),
        tracker(std::move(t)) {}

  asio::ip::udp::socket sock;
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
  std::vector<Outgoing> outbox;  // the first `queued` are waiting; the rest keep their capacity
  size_t queued = 0;
  bool batched_send = true;

  asio::awaitable<Error> Send(std::string_view wire, const asio::ip::udp::endpoint& to) {
    if (batched_send) {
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
    if (ec == asio::error::would_block || ec == asio::error::try_again) SendLater(std::string(wire), to);
  }

  void SendLater(std::string wire, asio::ip::udp::endpoint to) {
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
    if (st->stopping) break;
    // Let the requests read so far run before reading more: answers go out while the socket
    // still holds queries, which keeps both latency and the number of tasks in memory low.
    if (++burst == kReadBurst) {
      burst = 0;
      co_await asio::post(st->sock.get_executor(), asio::use_awaitable);
      continue;
    }
    if (st->inflight >= st->settings.udp_max_inflight) {
      st->wake.expires_at(asio::steady_timer::time_point::max());
      co_await st->wake.async_wait(kTuple);
      continue;
    }
    if (next == have) {
      have = next = 0;
      std::error_code ec;
      if (batched) {
        have = platform::ReceiveDatagrams(st->sock.native_handle(), slots, ec);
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
        burst = 0;
        auto [wec] = co_await st->sock.async_wait(asio::socket_base::wait_read, kTuple);
        if (wec && wec != asio::error::operation_aborted) break;
        continue;
      }
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        continue;  // e.g. a port-unreachable report for an earlier reply: not our listener's fault
      }
      for (size_t i = 0; i < have; ++i) peers[i].resize(slots[i].addr_size);
    }
    const platform::DatagramSlot& slot = slots[next];
    const asio::ip::udp::endpoint& peer = peers[next];
    ++next;
    if (slot.size < dnsmsg::kHeaderLen) continue;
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
          st->sock.send_to(asio::buffer(wire), peer, 0, sec);  // a full socket buffer drops it
        }
        break;
      case Admission::kServe:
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
    if (states_.empty()) return;
    for (auto& st : states_) {
      asio::post(st->sock.get_executor(), [st] {
        st->stopping = true;
        std::error_code ec;
        st->sock.cancel(ec);
        st->wake.cancel();
      });
    }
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

}  // namespace

std::shared_ptr<Listener> ServeUdp(std::vector<asio::ip::udp::socket> sockets,
                                   std::shared_ptr<RequestHandler> handler, FacilitySettings settings) {
  auto tracker = std::make_shared<Tracker>();
  auto done = tracker->Future();
  std::string local;
  std::vector<std::shared_ptr<UdpSocketState>> states;
  for (auto& s : sockets) {
    std::error_code ec;
    if (local.empty()) local = EndpointString(s.local_endpoint(ec));
    s.non_blocking(true, ec);
    states.push_back(std::make_shared<UdpSocketState>(std::move(s), handler, settings, tracker));
  }
  tracker.reset();
  for (auto& st : states) asio::co_spawn(st->sock.get_executor(), UdpLoop(st), asio::detached);
  return std::make_shared<UdpInstance>(std::move(states), std::move(done), std::move(local));
}

}  // namespace ombrix::dns
