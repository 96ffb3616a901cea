/*
 * Owns the current listener pair and its address, and starts, swaps or stops it. ReCreateServer
 * either swaps the service of the running pair, or retires the old pair and posts two tasks to
 * runtime threads that bind UDP and TCP. Each task publishes its Listener into the pair under the
 * pair's mutex unless the pair was retired meanwhile, and ends through Finish, which releases
 * WaitBound and the retirement wait. Requests reach ListenerPairHandler, which reads the pair's
 * service once per request and fits UDP replies to the request's size limit.
 */
#include "dns/server/server.h"

#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "common/strings.h"
#include "dns/reply_rules.h"
#include "log/log.h"
#include "net/listen.h"
#include "platform/socket.h"

namespace ombrix::dns {

namespace {

// Another handle on the same socket, registered with another thread's event loop.
Result<asio::ip::udp::socket> DupSocket(asio::ip::udp::socket& s, const asio::any_io_executor& ex) {
  auto handle = platform::DuplicateSocket(s.native_handle());
  if (!handle) return handle.error();
  std::error_code ec;
  asio::ip::udp::socket d(ex);
  // The socket takes its protocol from the original's local endpoint. On failure no socket owns
  // the duplicate yet, so it is closed here.
  d.assign(s.local_endpoint(ec).protocol(), *handle, ec);
  if (ec) {
    platform::CloseSocket(*handle);
    return Error::FromCode(ec);
  }
  return d;
}

}  // namespace

ListenerHost::ListenerHost(ListenerHostOptions options)
    : runtime_(options.runtime ? std::move(options.runtime) : std::make_shared<async::Runtime>(0)),
      udp_scaling_(options.udp_scaling),
      facility_(options.facility) {}

ListenerHost::~ListenerHost() {
  // An empty address with no service retires the current pair and starts nothing, so destruction
  // blocks until every listener loop has finished.
  ReCreateServer("", nullptr, nullptr);
}

void ListenerHost::ListenUdp(const std::shared_ptr<ListenerPair>& rec, const net::InboundListenConfig& lc,
                             const std::string& addr) {
  auto& rt = *runtime_;
  const size_t n = rt.size();
  const bool reuse_port = udp_scaling_ == UdpScaling::kReusePort;
  std::vector<asio::ip::udp::socket> socks;
  // The first socket asks for SO_REUSEPORT only when more threads will join it; with one thread or
  // shared-socket scaling it binds plainly.
  auto first = lc.ListenPacket(async::Context::Background(), "udp", addr, rt.At(0), n > 1 && reuse_port);
  if (!first) {
    log::Errorln("Start DNS server(UDP) error: {}", first.error().Text());
    Failed(rec, first.error());
    Finish(rec);
    return;
  }
  socks.push_back(std::move(*first));
  if (Error err = UdpReuseaddr(socks[0])) log::Warnln("Failed to Reuse UDP Address: {}", err.Text());
  std::error_code ec;
  auto local = socks[0].local_endpoint(ec);
  log::Infoln("DNS server(UDP) listening at: {}", EndpointString(local));

  // Threads 1 to n-1 each get their own socket. A failed reuse-port bind falls back to a duplicate
  // handle. If that fails too, the thread gets none and fewer sockets serve. Example, n = 4 with
  // kSharedSocket: the first socket plus three duplicates, each registered with a different
  // thread's executor.
  for (size_t i = 1; i < n; ++i) {
    if (reuse_port) {
      // Later sockets bind to the endpoint the first one actually got, not to addr again.
      auto more = lc.ListenPacket(async::Context::Background(), "udp", EndpointString(local), rt.At(i), true);
      if (more) {
        socks.push_back(std::move(*more));
        continue;
      }
    }
    // Where sockets cannot be shared (Windows), the first one serves alone.
    auto d = DupSocket(socks[0], rt.At(i));
    if (d) socks.push_back(std::move(*d));
  }
  // Finish locks mu_ itself, so the lock is released first on every path. A pair retired while
  // binding gets its sockets closed instead of a listener.
  std::unique_lock lk(rec->mu_);
  if (rec->closed_) {
    lk.unlock();
    for (auto& s : socks) s.close(ec);
    Finish(rec);
    return;
  }
  rec->udp_listener_ = ServeUdp(std::move(socks), rec->UdpHandler(), facility_);
  lk.unlock();
  Finish(rec);
}

void ListenerHost::ListenTcp(const std::shared_ptr<ListenerPair>& rec, const net::InboundListenConfig& lc,
                             const std::string& addr) {
  // One acceptor on one runtime thread; its connections are served on the acceptor's executor.
  auto acc = lc.Listen(async::Context::Background(), "tcp", addr, runtime_->Next());
  if (!acc) {
    log::Errorln("Start DNS server(TCP) error: {}", acc.error().Text());
    Failed(rec, acc.error());
    Finish(rec);
    return;
  }
  std::error_code ec;
  auto local = acc->local_endpoint(ec);
  log::Infoln("DNS server(TCP) listening at: {}", EndpointString(local));
  std::unique_lock lk(rec->mu_);
  if (rec->closed_) {
    lk.unlock();
    acc->close(ec);
    Finish(rec);
    return;
  }
  rec->tcp_listener_ = ServeTcp(std::move(*acc), rec->TcpHandler(), facility_);
  lk.unlock();
  Finish(rec);
}

void ListenerHost::Failed(const std::shared_ptr<ListenerPair>& rec, const Error& err) {
  std::lock_guard lk(rec->mu_);
  // Only the first failure is kept; ListenError reports it.
  if (!rec->listen_error_) rec->listen_error_ = err;
}

void ListenerHost::Finish(const std::shared_ptr<ListenerPair>& rec) {
  std::lock_guard lk(rec->mu_);
  // Each listen task calls this exactly once on each of its return paths, so pending_ reaches 0
  // only after both have either stored their listener or given up.
  --rec->pending_;
  rec->cv_.notify_all();
}

std::shared_ptr<RequestHandler> ListenerPair::TcpHandler() {
  // Each handler holds the pair, so the pair outlives any listener still calling it.
  return std::make_shared<ListenerPairHandler>(shared_from_this(), false);
}
std::shared_ptr<RequestHandler> ListenerPair::UdpHandler() {
  return std::make_shared<ListenerPairHandler>(shared_from_this(), true);
}

void ListenerPair::WaitBound() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return pending_ == 0; });
}

Error ListenerPair::ListenError() const {
  std::lock_guard lk(mu_);
  return listen_error_;
}

std::shared_ptr<Listener> ListenerPair::UdpListener() const {
  std::lock_guard lk(mu_);
  return udp_listener_;
}
std::shared_ptr<Listener> ListenerPair::TcpListener() const {
  std::lock_guard lk(mu_);
  return tcp_listener_;
}

asio::awaitable<void> ListenerPairHandler::ServeDns(ResponseWriter& w, ConstMsgPtr request) {
  MsgResult res;
  // The service is read once, so a swap during this request does not split it. No service, an
  // error or an empty result all end in a server-failure reply.
  if (auto svc = server_->CurrentService()) {
    res = co_await svc->ServeMsg(async::Context::Background(), request);
  } else {
    res.err = Error::New("no service");
  }
  if (!res.err && res.msg) {
    dnsmsg::Message& reply = *res.msg;
    reply.compress = true;
    if (is_udp_) {
      // A reply that packs within the limit is sent as packed. A larger one, or one whose first
      // Pack fails, is truncated and packed again by WriteMsg: with a 512-byte limit and a
      // 700-byte reply, Truncate(512) runs.
      const size_t size = UdpReplyLimit(*request);
      // Nearly every reply fits: pack it once and send those bytes; only a reply that does not
      // fit is truncated and packed again.
      std::string wire;
      wire.reserve(512);
      if (!reply.Pack(wire) && wire.size() <= size) {
        (void)co_await w.WritePacked(wire);
        co_return;
      }
      reply.Truncate(size);
    }
    (void)co_await w.WriteMsg(reply);
    co_return;
  }
  (void)co_await w.WriteMsg(ServerFailureReply(*request));
}

bool ListenerPairHandler::TryPackedReply(std::string_view wire, std::string& out) {
  // Only UDP takes the packed path; every TCP request goes through Admit and ServeDns.
  if (!is_udp_) return false;
  auto svc = server_->CurrentService();
  return svc && svc->TryPackedReply(wire, out);
}

void ListenerHost::ReCreateServer(const std::string& addr, std::shared_ptr<const net::InboundListenConfig> lc,
                                  std::shared_ptr<QueryService> service) {
  std::shared_ptr<ListenerPair> old;
  {
    std::lock_guard lk(mu_);
    // Same address with a non-null service only swaps the service; the listeners keep running. A
    // null service at the same address is a stop.
    if (addr == address_ && service) {
      server_->SetService(std::move(service));
      return;
    }
    old = server_;
  }

  // Retire the old record: listeners still binding close themselves, running ones are shut down.
  std::shared_ptr<Listener> tcp, udp;
  {
    std::unique_lock lk(old->mu_);
    // closed_ is set before the wait so that a task still binding closes its sockets instead of
    // publishing them. The wait guarantees that both tasks have finished, so the moves below see
    // every listener that was stored. The first pair, built with no service, has pending_ 0 and
    // returns at once.
    old->closed_ = true;
    old->cv_.wait(lk, [&] { return old->pending_ == 0; });
    tcp = std::move(old->tcp_listener_);
    udp = std::move(old->udp_listener_);
  }
  // Shutdown blocks until that listener's loops and requests are gone.
  if (tcp) tcp->Shutdown();
  tcp.reset();
  if (udp) udp->Shutdown();
  udp.reset();
  // A handler that still reaches the old pair now finds no service and answers with a server
  // failure.
  old->SetService(nullptr);
  {
    std::lock_guard lk(mu_);
    address_.clear();
  }

  if (addr.empty() || !lc || !service) return;
  std::string host, port;
  if (Error err = SplitHostPort(addr, host, port)) {
    log::Errorln("Start DNS server error: {}", err.Text());
    return;
  }
  if (port.empty() || port == "0") return;

  auto rec = std::make_shared<ListenerPair>(std::move(service));
  // Set before the pair is published, so WaitBound on it never returns before both tasks have
  // finished.
  rec->pending_ = 2;
  {
    std::lock_guard lk(mu_);
    address_ = addr;
    server_ = rec;
  }
  // The host outlives the tasks: retiring this record waits until both have finished.
  asio::post(runtime_->At(0), [this, rec, lc, addr] { ListenUdp(rec, *lc, addr); });
  asio::post(runtime_->Next(), [this, rec, lc, addr] { ListenTcp(rec, *lc, addr); });
}

std::string ListenerHost::CurrentAddress() const {
  std::lock_guard lk(mu_);
  return address_;
}

std::shared_ptr<ListenerPair> ListenerHost::CurrentPair() const {
  std::lock_guard lk(mu_);
  return server_;
}

Error UdpReuseaddr(asio::ip::udp::socket& sock) {
  // An empty Error means the option was set.
  if (auto ec = platform::ReuseAddress(sock.native_handle())) return Error::FromCode(ec);
  return {};
}

}  // namespace ombrix::dns
