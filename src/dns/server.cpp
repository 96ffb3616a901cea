/*
 * Runs the DNS listeners behind one Server record at a time. ReCreateServer retires the current
 * record (marks it closed, waits until its pending bind tasks finish, shuts down its UDP and TCP
 * instances) and then posts one UDP and one TCP bind task for a new record. Each task binds its
 * sockets, attaches the serving instance to the record unless it has been closed meanwhile, and
 * always ends with Finish, which counts `pending_` down. serverHandler passes each request to the
 * record's current service and writes the reply, or SERVFAIL.
 */
#include "dns/server.h"

#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "dns/listen_addr.h"
#include "log/log.h"

namespace ombrix::dns {

namespace {

struct Globals {
  std::mutex mu;  // guards the runtime and settings; `address` and `server` belong to ReCreateServer
  std::shared_ptr<context::Runtime> runtime;
  UdpScaling scaling = UdpScaling::kSharedSocket;
  FacilitySettings settings;

  std::mutex state_mu;  // CurrentAddress()/CurrentServer() may be read from other threads
  std::string address;
  // Starts as a record with no service, so ReCreateServer always has an old record to retire.
  std::shared_ptr<Server> server = std::make_shared<Server>(nullptr);
};

Globals& G() {
  static Globals* g = new Globals();  // lives for the whole process, like the listeners
  return *g;
}

#if !defined(_WIN32)
// Another handle on the same socket, registered with another thread's event loop.
Result<asio::ip::udp::socket> DupSocket(asio::ip::udp::socket& s, const asio::any_io_executor& ex) {
  // The duplicate descriptor is closed separately from the original; on a failed assign it is
  // closed here so it does not leak.
  int fd = ::dup(s.native_handle());
  if (fd < 0) return Error::FromCode(std::error_code(errno, std::system_category()));
  std::error_code ec;
  asio::ip::udp::socket d(ex);
  // The protocol comes from the original socket's local endpoint, so an IPv6 listener gets an IPv6
  // duplicate.
  d.assign(s.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::FromCode(ec);
  }
  return d;
}
#endif

}  // namespace

// Every path through Udp and Tcp calls Finish exactly once, which matches the `pending_ = 2` that
// ReCreateServer sets.
struct ListenerTasks {
  static void Udp(std::shared_ptr<Server> rec, std::shared_ptr<const InboundListenConfig> lc,
                  std::string addr) {
    auto& rt = ServerRuntime();
    UdpScaling scaling;
    FacilitySettings settings;
    {
      std::lock_guard lk(G().mu);
      scaling = G().scaling;
      settings = G().settings;
    }
    const size_t n = rt.size();
    std::vector<asio::ip::udp::socket> socks;
    auto first = lc->ListenPacket(context::Context::Background(), "udp", addr, rt.At(0),
                                  n > 1 && scaling == UdpScaling::kReusePort);
    if (!first) {
      log::Errorln("Start DNS server(UDP) error: {}", first.error().text());
      Finish(rec);
      return;
    }
    socks.push_back(std::move(*first));
    if (Error err = UDPReuseaddr(socks[0])) log::Warnln("Failed to Reuse UDP Address: {}", err.text());
    std::error_code ec;
    auto local = socks[0].local_endpoint(ec);
    log::Infoln("DNS server(UDP) listening at: {}", EndpointString(local));

    // Each further thread gets its own reuse-port socket if that binds, otherwise a duplicate of
    // the first socket; with n = 4 and kSharedSocket that is the first socket plus three
    // duplicates.
    for (size_t i = 1; i < n; ++i) {
      if (scaling == UdpScaling::kReusePort) {
        auto more =
            lc->ListenPacket(context::Context::Background(), "udp", EndpointString(local), rt.At(i), true);
        if (more) {
          socks.push_back(std::move(*more));
          continue;
        }
      }
#if !defined(_WIN32)
      auto d = DupSocket(socks[0], rt.At(i));
      if (d) socks.push_back(std::move(*d));
#endif
    }
    // Checked under `mu_`: either the retiring ReCreateServer has set `closed_` and the sockets
    // are closed here, or the instance is stored before `pending_` drops and that ReCreateServer
    // then shuts it down.
    std::unique_lock lk(rec->mu_);
    if (rec->closed_) {
      lk.unlock();
      for (auto& s : socks) s.close(ec);
      Finish(rec);
      return;
    }
    rec->udp_server_ = ServeUDP(std::move(socks), rec->UDPHandler(), settings);
    lk.unlock();
    Finish(rec);
  }

  static void Tcp(std::shared_ptr<Server> rec, std::shared_ptr<const InboundListenConfig> lc,
                  std::string addr) {
    auto& rt = ServerRuntime();
    FacilitySettings settings;
    {
      std::lock_guard lk(G().mu);
      settings = G().settings;
    }
    auto acc = lc->Listen(context::Context::Background(), "tcp", addr, rt.Next());
    if (!acc) {
      log::Errorln("Start DNS server(TCP) error: {}", acc.error().text());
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
    rec->tcp_server_ = ServeTCP(std::move(*acc), rec->TCPHandler(), settings);
    lk.unlock();
    Finish(rec);
  }

  // The notify wakes both WaitBound and ReCreateServer's wait for `pending_` to reach zero.
  static void Finish(const std::shared_ptr<Server>& rec) {
    std::lock_guard lk(rec->mu_);
    --rec->pending_;
    rec->cv_.notify_all();
  }
};

std::shared_ptr<MsgHandler> Server::TCPHandler() {
  return std::make_shared<serverHandler>(shared_from_this(), false);
}
std::shared_ptr<MsgHandler> Server::UDPHandler() {
  return std::make_shared<serverHandler>(shared_from_this(), true);
}

void Server::WaitBound() {
  std::unique_lock lk(mu_);
  // Returns once both tasks have finished, whether they bound or failed.
  cv_.wait(lk, [&] { return pending_ == 0; });
}

std::shared_ptr<ServerInstance> Server::udpServer() const {
  std::lock_guard lk(mu_);
  return udp_server_;
}
std::shared_ptr<ServerInstance> Server::tcpServer() const {
  std::lock_guard lk(mu_);
  return tcp_server_;
}

asio::awaitable<void> serverHandler::ServeDNS(ResponseWriter& w, ConstMsgPtr request) {
  MsgResult res;
  if (auto svc = server_->service()) {
    res = co_await svc->ServeMsg(context::Context::Background(), request);
  } else {
    res.err = Error::New("no service");
  }
  if (!res.err && res.msg) {
    dnsmsg::Message& reply = *res.msg;
    reply.compress = true;
    if (isUDP_) {
      size_t size = dnsmsg::kMinMsgSize;
      // The UDP limit is kMinMsgSize, raised to the requester's EDNS0 buffer size when that is
      // larger.
      if (const auto* opt = request->IsEdns0()) size = std::max<size_t>(size, opt->UDPSize());
      // Nearly every reply fits: pack it once and send those bytes; only a reply that does not
      // fit is truncated and packed again.
      std::string wire;
      wire.reserve(512);
      if (!reply.Pack(wire) && wire.size() <= std::min<size_t>(size, 0xFFFF)) {
        (void)co_await w.WritePacked(wire);
        co_return;
      }
      // Truncated to the limit; WriteMsg then packs the reply a second time.
      reply.Truncate(size);
    }
    (void)co_await w.WriteMsg(reply);
    co_return;
  }
  // Reached when there is no service, the service failed, or it returned no message.
  dnsmsg::Message fail;
  fail.SetRcode(*request, dnsmsg::RcodeServerFailure);
  (void)co_await w.WriteMsg(fail);
}

void ReCreateServer(const std::string& addr, std::shared_ptr<const InboundListenConfig> lc,
                    std::shared_ptr<MsgService> service) {
  auto& g = G();
  std::shared_ptr<Server> old;
  {
    std::lock_guard lk(g.state_mu);
    // Same address with a service: only the service is swapped and the listeners keep running.
    if (addr == g.address && service) {
      g.server->SetService(std::move(service));
      return;
    }
    old = g.server;
  }

  // Retire the old record: listeners still binding close themselves, running ones are shut down.
  std::shared_ptr<ServerInstance> tcp, udp;
  {
    std::unique_lock lk(old->mu_);
    // Set before waiting, so tasks still binding close their own sockets instead of attaching
    // them.
    old->closed_ = true;
    old->cv_.wait(lk, [&] { return old->pending_ == 0; });
    tcp = std::move(old->tcp_server_);
    udp = std::move(old->udp_server_);
  }
  // Shut down outside `mu_`, after the instances were moved out of the record.
  if (tcp) tcp->Shutdown();
  tcp.reset();
  if (udp) udp->Shutdown();
  udp.reset();
  // Any handler still holding the old record now finds no service and answers SERVFAIL.
  old->SetService(nullptr);
  {
    std::lock_guard lk(g.state_mu);
    g.address.clear();
  }

  // Without an address, listen config or service, nothing listens and the cleared address stays
  // empty.
  if (addr.empty() || !lc || !service) return;
  std::string host, port;
  if (Error err = SplitHostPort(addr, host, port)) {
    log::Errorln("Start DNS server error: {}", err.text());
    return;
  }
  if (port.empty() || port == "0") return;

  auto rec = std::make_shared<Server>(std::move(service));
  // Set before the record is published or any task is posted, one count per task.
  rec->pending_ = 2;
  {
    std::lock_guard lk(g.state_mu);
    g.address = addr;
    g.server = rec;
  }
  auto& rt = ServerRuntime();
  // UDP runs on thread 0 because its first socket is registered with `rt.At(0)`.
  asio::post(rt.At(0), [rec, lc, addr] { ListenerTasks::Udp(rec, lc, addr); });
  asio::post(rt.Next(), [rec, lc, addr] { ListenerTasks::Tcp(rec, lc, addr); });
}

std::string CurrentAddress() {
  std::lock_guard lk(G().state_mu);
  return G().address;
}

std::shared_ptr<Server> CurrentServer() {
  std::lock_guard lk(G().state_mu);
  return G().server;
}

void SetServerRuntime(std::shared_ptr<context::Runtime> rt) {
  std::lock_guard lk(G().mu);
  G().runtime = std::move(rt);
}

context::Runtime& ServerRuntime() {
  std::lock_guard lk(G().mu);
  if (!G().runtime) G().runtime = std::make_shared<context::Runtime>(0);
  return *G().runtime;
}

void SetUdpScaling(UdpScaling s) {
  std::lock_guard lk(G().mu);
  G().scaling = s;
}

void SetFacilitySettings(const FacilitySettings& s) {
  std::lock_guard lk(G().mu);
  G().settings = s;
}

Error UDPReuseaddr(asio::ip::udp::socket& sock) {
  std::error_code ec;
  sock.set_option(asio::socket_base::reuse_address(true), ec);
  // The caller only logs a warning for this error and keeps the socket.
  if (ec) return Error::FromCode(ec);
  return {};
}

}  // namespace ombrix::dns
