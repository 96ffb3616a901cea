/*
 * Turns a listen address into a port plus either an IP address or a wildcard, then opens and binds
 * UDP sockets or TCP acceptors through one shared template. OpenBound parses the address, opens a
 * socket of the right family through OpenFamily, runs a per-listener option step and binds. Each
 * failing step is wrapped with the network, the address and the step's name. OpenStreamListener
 * then also calls listen on the bound acceptor.
 */
#include "net/listen.h"

#include <charconv>

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

#include "common/strings.h"
#include "platform/platform.h"
#include "platform/socket.h"

namespace ombrix::net {

Result<ListenTarget> ParseListenAddr(std::string_view hostport) {
  std::string host, port;
  if (Error err = SplitHostPort(hostport, host, port)) return err;
  ListenTarget t;
  unsigned p = 0;
  // from_chars runs before the empty check, and its result is ignored for an empty port, which
  // becomes 0 so the system picks one. For example, "53" gives 53, while "70000", "5x" and "-1"
  // are refused.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty()) {
    p = 0;
  } else if (ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return Error::Format("invalid port {}", Quote(port));
  }
  // The range check above keeps this narrowing exact.
  t.port = static_cast<uint16_t>(p);
  if (host.empty()) {
    t.any = true;
    return t;
  }
  std::error_code aec;
  // make_address takes IPv4 or IPv6 text only, so a host name fails here instead of being looked
  // up.
  t.address = asio::ip::make_address(host, aec);
  if (aec) return Error::Format("host {} is not an IP address", Quote(host));
  return t;
}

namespace {

// Builds "listen <network> <hostport>: <op>" around the system error and its platform text, so
// every failure names the step that failed.
Error ListenError(std::string_view network, std::string_view hostport, std::string_view op,
                  const std::error_code& ec) {
  return Error::Wrap(fmt::format("listen {} {}: {}", network, hostport, op),
                     Error::FromCode(ec, platform::ErrorText(ec)));
}

template <class Socket, class Protocol>
std::error_code OpenFamily(Socket& s, const ListenTarget& t, const Protocol& v4, const Protocol& v6,
                           typename Protocol::endpoint& ep) {
  std::error_code ec;
  // The wildcard first tries one IPv6 socket with v6_only off, so a single socket takes
  // connections from both families.
  if (t.any) {
    s.open(v6, ec);
    if (!ec) {
      s.set_option(asio::ip::v6_only(false), ec);
      ep = typename Protocol::endpoint(asio::ip::address_v6::any(), t.port);
      return {};
    }
    // IPv6 could not be opened: the first error is dropped and the IPv4 wildcard is tried instead,
    // and only that error is returned.
    ec.clear();
    s.open(v4, ec);
    ep = typename Protocol::endpoint(asio::ip::address_v4::any(), t.port);
    return ec;
  }
  // A specific address picks the socket family from the address itself.
  s.open(t.address.is_v6() ? v6 : v4, ec);
  ep = typename Protocol::endpoint(t.address, t.port);
  return ec;
}

// Resolves the address, opens the socket of the right family, lets `before_bind` set options and
// binds: the skeleton that both listeners share. `before_bind` returns the failing step's name and
// error, or nothing.
template <class Socket, class Protocol, class BeforeBind>
Result<Socket> OpenBound(std::string_view network, std::string_view hostport, const asio::any_io_executor& ex,
                         const Protocol& v4, const Protocol& v6, BeforeBind before_bind) {
  auto t = ParseListenAddr(hostport);
  if (!t) return Error::Wrap(fmt::format("listen {} {}", network, hostport), t.error());
  Socket s(ex);
  typename Protocol::endpoint ep;
  if (auto ec = OpenFamily(s, *t, v4, v6, ep)) return ListenError(network, hostport, "socket", ec);
  // The option step runs after the socket exists and before bind, because options such as
  // exclusive use and SO_REUSEPORT have to be in place before binding.
  if (auto [op, ec] = before_bind(s); ec) return ListenError(network, hostport, op, ec);
  std::error_code ec;
  s.bind(ep, ec);
  if (ec) return ListenError(network, hostport, "bind", ec);
  return s;
}

using StepError = std::pair<std::string_view, std::error_code>;

}  // namespace

Result<asio::ip::udp::socket> OpenPacketListener(std::string_view network, std::string_view hostport,
                                                 const asio::any_io_executor& ex, bool reuse_port) {
  // UDP options are set in this order: exclusive use, then ignoring connection resets, then port
  // reuse. The first failure stops the open and reports its step name.
  return OpenBound<asio::ip::udp::socket>(network, hostport, ex, asio::ip::udp::v4(), asio::ip::udp::v6(),
                                          [reuse_port](asio::ip::udp::socket& s) -> StepError {
                                            const auto h = s.native_handle();
                                            if (auto ec = platform::ExclusiveAddressUse(h))
                                              return {"setsockopt", ec};
                                            if (auto ec = platform::IgnoreUdpConnReset(h))
                                              return {"ioctl", ec};
                                            // Where the system cannot share a port, the listener serves the
                                            // one socket alone.
                                            if (reuse_port) {
                                              // not_supported from ReusePort is tolerated, so the
                                              // listener runs on its one socket. Any other error
                                              // fails the open.
                                              if (auto ec = platform::ReusePort(h);
                                                  ec && ec != std::errc::not_supported)
                                                return {"setsockopt", ec};
                                            }
                                            return {};
                                          });
}

Result<asio::ip::tcp::acceptor> OpenStreamListener(std::string_view network, std::string_view hostport,
                                                   const asio::any_io_executor& ex) {
  auto exclusive = [](asio::ip::tcp::acceptor& a) -> StepError {
    // A restart must not wait for old connections in TIME_WAIT (best effort, and nothing on Windows,
    // where the option would let others bind the port too).
    (void)platform::ReuseAddress(a.native_handle());
    // Only the exclusive-use step can fail the acceptor. The result of ReuseAddress is discarded.
    if (auto ec = platform::ExclusiveAddressUse(a.native_handle())) return {"setsockopt", ec};
    return {};
  };
  auto a = OpenBound<asio::ip::tcp::acceptor>(network, hostport, ex, asio::ip::tcp::v4(), asio::ip::tcp::v6(),
                                              exclusive);
  if (!a) return a;
  std::error_code ec;
  // max_listen_connections asks for the largest backlog the system allows.
  a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenError(network, hostport, "listen", ec);
  return a;
}

}  // namespace ombrix::net
