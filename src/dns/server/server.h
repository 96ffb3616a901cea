// The pair of DNS listeners (UDP and TCP on one address) and the service they call. The start
// sequence owns one ListenerHost and hands it to whoever restarts or swaps the listeners (the chain
// rebuild, the control API); the service swap is atomic for requests in flight.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "async/context.h"
#include "async/runtime.h"
#include "common/error.h"
#include "common/result.h"
#include "dns/exchanger.h"
#include "dns/server/server_facility.h"
#include "net/listen_config.h"

namespace ombrix::dns {

// Anything offering ServeMsg; in this system always a Service.
class QueryService {
 public:
  virtual ~QueryService() = default;
  virtual asio::awaitable<MsgResult> ServeMsg(async::Context ctx, ConstMsgPtr request) = 0;
  // The UDP reply to the raw datagram, written at once when the service has it at hand; false
  // leaves the request to ServeMsg.
  virtual bool TryPackedReply(std::string_view /*wire*/, std::string& /*out*/) { return false; }
};

class ListenerHost;

// One started listener pair and the service it calls.
class ListenerPair : public std::enable_shared_from_this<ListenerPair> {
 public:
  explicit ListenerPair(std::shared_ptr<QueryService> service) : service_(std::move(service)) {}

  // A request takes the whole old service or the whole new one. A short lock rather than
  // std::atomic<std::shared_ptr>: libstdc++ 12's load() releases its internal lock with a relaxed
  // store, which does not order the copy before the next store(); the lock costs the same three
  // atomic operations and is ordered on every compiler and CPU.
  void SetService(std::shared_ptr<QueryService> service) {
    std::lock_guard lk(service_mu_);
    service_.swap(service);  // the old one is released outside the lock
  }
  std::shared_ptr<QueryService> CurrentService() const {
    std::lock_guard lk(service_mu_);
    return service_;
  }

  std::shared_ptr<RequestHandler> TcpHandler();
  std::shared_ptr<RequestHandler> UdpHandler();

  // Blocks until both listener tasks have bound (or failed to).
  void WaitBound();
  // After WaitBound: why the first listener that failed could not listen; no error when both did.
  Error ListenError() const;

  std::shared_ptr<Listener> UdpListener() const;
  std::shared_ptr<Listener> TcpListener() const;

 private:
  friend class ListenerHost;

  mutable std::mutex service_mu_;
  std::shared_ptr<QueryService> service_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Listener> tcp_listener_, udp_listener_;
  int pending_ = 0;  // listener tasks that have not yet stored their instance
  Error listen_error_;
  bool closed_ = false;  // set when the record is retired: late listeners then close at once
};

// What the facility calls: one per listener, for the record it belongs to.
class ListenerPairHandler final : public RequestHandler {
 public:
  ListenerPairHandler(std::shared_ptr<ListenerPair> server, bool is_udp)
      : server_(std::move(server)), is_udp_(is_udp) {}
  asio::awaitable<void> ServeDns(ResponseWriter& w, ConstMsgPtr request) override;
  bool TryPackedReply(std::string_view wire, std::string& out) override;

 private:
  std::shared_ptr<ListenerPair> server_;
  bool is_udp_;
};

// How UDP is spread over the runtime's threads: one SO_REUSEPORT socket per thread, or one socket
// whose descriptor every thread reads (the default: the kernel's flow hash leaves reuse-port
// sockets unevenly loaded when few clients send most queries, and a second process could join a
// reuse-port group and silently take part of the traffic).
enum class UdpScaling { kReusePort, kSharedSocket };

struct ListenerHostOptions {
  // The threads that run the listeners and every request; null means one per usable CPU.
  std::shared_ptr<async::Runtime> runtime;
  UdpScaling udp_scaling = UdpScaling::kSharedSocket;
  // The facility settings of new listeners (tests shorten the TCP time limits).
  FacilitySettings facility;
};

// The owner of the current listener record and its address. Destroying it stops the listeners.
class ListenerHost {
 public:
  explicit ListenerHost(ListenerHostOptions options = {});
  ~ListenerHost();
  ListenerHost(const ListenerHost&) = delete;
  ListenerHost& operator=(const ListenerHost&) = delete;

  // Starts, swaps or stops the listeners (see the state table of the listener record). Not
  // re-entrant. Stopping waits for the old instances: never call it from a runtime thread unless
  // the address and service are unchanged (a swap).
  void ReCreateServer(const std::string& addr, std::shared_ptr<const net::InboundListenConfig> lc,
                      std::shared_ptr<QueryService> service);

  // The current listen address ("" when none) and record.
  std::string CurrentAddress() const;
  std::shared_ptr<ListenerPair> CurrentPair() const;

  async::Runtime& Runtime() { return *runtime_; }

 private:
  void ListenUdp(const std::shared_ptr<ListenerPair>& rec, const net::InboundListenConfig& lc,
                 const std::string& addr);
  void ListenTcp(const std::shared_ptr<ListenerPair>& rec, const net::InboundListenConfig& lc,
                 const std::string& addr);
  static void Failed(const std::shared_ptr<ListenerPair>& rec, const Error& err);
  static void Finish(const std::shared_ptr<ListenerPair>& rec);

  const std::shared_ptr<async::Runtime> runtime_;
  const UdpScaling udp_scaling_;
  const FacilitySettings facility_;

  mutable std::mutex mu_;  // CurrentAddress()/CurrentServer() may be read from other threads
  std::string address_;
  std::shared_ptr<ListenerPair> server_ = std::make_shared<ListenerPair>(nullptr);
};

// Sets SO_REUSEADDR on a bound UDP socket; nothing on Windows, where the option would let other
// programs bind the address too (the listener has SO_EXCLUSIVEADDRUSE there instead).
Error UdpReuseaddr(asio::ip::udp::socket& sock);

}  // namespace ombrix::dns
