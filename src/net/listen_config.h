// The inbound listen configuration of the DNS listeners: how they get their sockets, and the plain
// operating-system sockets bound to the given address that the program uses.
#pragma once

#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "async/context.h"
#include "common/result.h"

namespace ombrix::net {

// How listeners get their sockets. `reuse_port` asks for SO_REUSEPORT before bind, so that the
// facility can add sockets on the same address, one per thread.
class InboundListenConfig {
 public:
  virtual ~InboundListenConfig() = default;
  virtual Result<asio::ip::tcp::acceptor> Listen(const async::Context& ctx, std::string_view network,
                                                 std::string_view address,
                                                 const asio::any_io_executor& ex) const = 0;
  virtual Result<asio::ip::udp::socket> ListenPacket(const async::Context& ctx, std::string_view network,
                                                     std::string_view address,
                                                     const asio::any_io_executor& ex,
                                                     bool reuse_port = false) const = 0;
};

class SimpleListenConfig final : public InboundListenConfig {
 public:
  Result<asio::ip::tcp::acceptor> Listen(const async::Context& ctx, std::string_view network,
                                         std::string_view address,
                                         const asio::any_io_executor& ex) const override;
  Result<asio::ip::udp::socket> ListenPacket(const async::Context& ctx, std::string_view network,
                                             std::string_view address, const asio::any_io_executor& ex,
                                             bool reuse_port) const override;
};

}  // namespace ombrix::net
