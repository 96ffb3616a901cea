// Turning a listen address text ("host:port", ":port", "[v6]:port") into the endpoints to bind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "common/error.h"
#include "common/result.h"

namespace ombrix::net {

struct ListenTarget {
  asio::ip::address address;
  uint16_t port = 0;
  bool any = false;  // empty host: every address, both families where the system allows
};
// An empty host means every address. The host must be an IP address: a name is refused, not looked
// up, as the resolver it would ask may well be this very server.
Result<ListenTarget> ParseListenAddr(std::string_view hostport);

// Plain sockets bound to `hostport`. An empty host binds the IPv6 wildcard accepting IPv4 too,
// or the IPv4 wildcard where IPv6 is missing. No other program can bind the same address meanwhile
// (on Windows SO_EXCLUSIVEADDRUSE sees to that), and on Windows a UDP listener ignores the ICMP
// reports of clients that went away. `reuse_port` sets SO_REUSEPORT before binding where the
// platform has it.
Result<asio::ip::udp::socket> OpenPacketListener(std::string_view network, std::string_view hostport,
                                                 const asio::any_io_executor& ex, bool reuse_port);
Result<asio::ip::tcp::acceptor> OpenStreamListener(std::string_view network, std::string_view hostport,
                                                   const asio::any_io_executor& ex);

}  // namespace ombrix::net
