/*
 * Implements the listen configuration by passing each call straight to the dns package's listener
 * openers. The context argument goes unused, so the result depends only on the network, address
 * and executor, and any error from opening or binding comes back in the Result unchanged.
 */
#include "cmd/ombrix-dns/listen_config.h"

#include "dns/listen_addr.h"

namespace ombrix::cmd {

Result<asio::ip::tcp::acceptor> simpleListenConfig::Listen(const context::Context&, std::string_view network,
                                                           std::string_view address,
                                                           const asio::any_io_executor& ex) const {
  return dns::OpenStreamListener(network, address, ex);
}

Result<asio::ip::udp::socket> simpleListenConfig::ListenPacket(const context::Context&,
                                                               std::string_view network,
                                                               std::string_view address,
                                                               const asio::any_io_executor& ex,
                                                               bool reuse_port) const {
  // reuse_port is forwarded exactly as the caller gave it.
  return dns::OpenPacketListener(network, address, ex, reuse_port);
}

}  // namespace ombrix::cmd
