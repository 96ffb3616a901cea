/*
 * Implements the simple listen configuration by passing each call straight to the plain socket
 * openers of net/listen.h. The context argument is accepted but not used.
 */
#include "net/listen_config.h"

#include "net/listen.h"

namespace ombrix::net {

Result<asio::ip::tcp::acceptor> SimpleListenConfig::Listen(const async::Context&, std::string_view network,
                                                           std::string_view address,
                                                           const asio::any_io_executor& ex) const {
  return OpenStreamListener(network, address, ex);
}

Result<asio::ip::udp::socket> SimpleListenConfig::ListenPacket(const async::Context&,
                                                               std::string_view network,
                                                               std::string_view address,
                                                               const asio::any_io_executor& ex,
                                                               bool reuse_port) const {
  // reuse_port is passed through unchanged. Where the platform lacks SO_REUSEPORT,
  // OpenPacketListener still succeeds.
  return OpenPacketListener(network, address, ex, reuse_port);
}

}  // namespace ombrix::net
