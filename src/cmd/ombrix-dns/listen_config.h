// The inbound listen configuration of the DNS listeners: plain operating-system sockets bound to
// the given address.
#pragma once

#include "dns/server.h"

namespace ombrix::cmd {

class simpleListenConfig final : public dns::InboundListenConfig {
 public:
  Result<asio::ip::tcp::acceptor> Listen(const context::Context& ctx, std::string_view network,
                                         std::string_view address,
                                         const asio::any_io_executor& ex) const override;
  Result<asio::ip::udp::socket> ListenPacket(const context::Context& ctx, std::string_view network,
                                             std::string_view address, const asio::any_io_executor& ex,
                                             bool reuse_port) const override;
};

}  // namespace ombrix::cmd
