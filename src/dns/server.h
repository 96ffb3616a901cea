// The process's one pair of DNS listeners (UDP and TCP on one address) and the service they call.
// ReCreateServer starts, swaps or stops them; the service swap is atomic for requests in flight.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "common/error.h"
#include "common/result.h"
#include "context/context.h"
#include "context/runtime.h"
#include "dns/client.h"
#include "dns/server_facility.h"

namespace ombrix::dns {

// Anything offering ServeMsg; in this system always a Service.
class MsgService {
 public:
  virtual ~MsgService() = default;
  virtual asio::awaitable<MsgResult> ServeMsg(context::Context ctx, ConstMsgPtr request) = 0;
};

// How listeners get their sockets. `reuse_port` asks for SO_REUSEPORT before bind, so that the
// facility can add sockets on the same address, one per thread.
class InboundListenConfig {
 public:
  virtual ~InboundListenConfig() = default;
  virtual Result<asio::ip::tcp::acceptor> Listen(const context::Context& ctx, std::string_view network,
                                                 std::string_view address,
                                                 const asio::any_io_executor& ex) const = 0;
  virtual Result<asio::ip::udp::socket> ListenPacket(const context::Context& ctx, std::string_view network,
                                                     std::string_view address,
                                                     const asio::any_io_executor& ex,
                                                     bool reuse_port = false) const = 0;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(std::shared_ptr<MsgService> service) : service_(std::move(service)) {}

  void SetService(std::shared_ptr<MsgService> service) { service_.store(std::move(service)); }
  std::shared_ptr<MsgService> service() const { return service_.load(); }

  std::shared_ptr<MsgHandler> TCPHandler();
  std::shared_ptr<MsgHandler> UDPHandler();

  // Blocks until both listener tasks have bound (or failed to).
  void WaitBound();

  std::shared_ptr<ServerInstance> udpServer() const;
  std::shared_ptr<ServerInstance> tcpServer() const;

 private:
  friend void ReCreateServer(const std::string& addr, std::shared_ptr<const InboundListenConfig> lc,
                             std::shared_ptr<MsgService> service);
  friend struct ListenerTasks;

  std::atomic<std::shared_ptr<MsgService>> service_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<ServerInstance> tcp_server_, udp_server_;
  int pending_ = 0;      // listener tasks that have not yet stored their instance
  bool closed_ = false;  // set when the record is retired: late listeners then close at once
};

// What the facility calls: one per listener, for the record it belongs to.
class serverHandler final : public MsgHandler {
 public:
  serverHandler(std::shared_ptr<Server> server, bool isUDP) : server_(std::move(server)), isUDP_(isUDP) {}
  asio::awaitable<void> ServeDNS(ResponseWriter& w, ConstMsgPtr request) override;

 private:
  std::shared_ptr<Server> server_;
  bool isUDP_;
};

// Starts, swaps or stops the listeners (see the state table of the listener record). Not
// re-entrant. Stopping waits for the old instances: never call it from a runtime thread unless
// the address and service are unchanged (a swap).
void ReCreateServer(const std::string& addr, std::shared_ptr<const InboundListenConfig> lc,
                    std::shared_ptr<MsgService> service);

// The current listen address ("" when none) and record (for tests and the status report).
std::string CurrentAddress();
std::shared_ptr<Server> CurrentServer();

// The threads that run the listeners and every request. Set once before the first start;
// by default one thread per usable CPU.
void SetServerRuntime(std::shared_ptr<context::Runtime> rt);
context::Runtime& ServerRuntime();

// How UDP is spread over the runtime's threads: one SO_REUSEPORT socket per thread, or one socket
// whose descriptor every thread reads (the default: the kernel's flow hash leaves reuse-port
// sockets unevenly loaded when few clients send most queries, and a second process could join a
// reuse-port group and silently take part of the traffic).
enum class UdpScaling { kReusePort, kSharedSocket };
void SetUdpScaling(UdpScaling s);

// Sets SO_REUSEADDR on a bound UDP socket.
Error UDPReuseaddr(asio::ip::udp::socket& sock);

// The facility settings used by new listeners (tests shorten the TCP time limits).
void SetFacilitySettings(const FacilitySettings& s);

}  // namespace ombrix::dns
