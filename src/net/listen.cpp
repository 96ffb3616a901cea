#include "net/listen.h"

#include <cctype>
#include <charconv>

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

namespace ombrix::net {

// Standard host:port splitting; the error texts name the address as given.
Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) { return Error::Format("address {}: {}", hostport, why); };
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    h = hostport.substr(1, end - 1);
    if (h.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (h.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (h.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  auto p = hostport.substr(colon + 1);
  if (p.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (p.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  host = std::string(h);
  port = std::string(p);
  return {};
}

Result<ListenTarget> ResolveListenAddr(std::string_view network, std::string_view hostport) {
  std::string host, port;
  if (Error err = SplitHostPort(hostport, host, port)) return err;
  ListenTarget t;
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty()) {
    p = 0;
  } else if (ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return Error::Format("lookup {}/{}: unknown port", network, port);
  }
  t.port = static_cast<uint16_t>(p);
  if (host.empty()) {
    t.any = true;
    return t;
  }
  std::error_code aec;
  t.address = asio::ip::make_address(host, aec);
  if (!aec) return t;
  asio::io_context io;
  asio::ip::tcp::resolver r(io);
  auto results = r.resolve(host, "", aec);
  if (aec || results.empty()) return Error::Format("lookup {}: no such host", host);
  t.address = results.begin()->endpoint().address();
  return t;
}

namespace {

Error ListenError(std::string_view network, std::string_view hostport, std::string_view op,
                  const std::error_code& ec) {
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return Error::Wrap(fmt::format("listen {} {}: {}", network, hostport, op), Error::FromCode(ec, msg));
}

template <class Socket, class Protocol>
std::error_code OpenFamily(Socket& s, const ListenTarget& t, const Protocol& v4, const Protocol& v6,
                           typename Protocol::endpoint& ep) {
  std::error_code ec;
  if (t.any) {
    s.open(v6, ec);
    if (!ec) {
      s.set_option(asio::ip::v6_only(false), ec);
      ep = typename Protocol::endpoint(asio::ip::address_v6::any(), t.port);
      return {};
    }
    ec.clear();
    s.open(v4, ec);
    ep = typename Protocol::endpoint(asio::ip::address_v4::any(), t.port);
    return ec;
  }
  s.open(t.address.is_v6() ? v6 : v4, ec);
  ep = typename Protocol::endpoint(t.address, t.port);
  return ec;
}

}  // namespace

Result<asio::ip::udp::socket> OpenPacketListener(std::string_view network, std::string_view hostport,
                                                 const asio::any_io_executor& ex, bool reuse_port) {
  auto t = ResolveListenAddr(network, hostport);
  if (!t) return Error::Wrap(fmt::format("listen {} {}", network, hostport), t.error());
  asio::ip::udp::socket s(ex);
  asio::ip::udp::endpoint ep;
  if (auto ec = OpenFamily(s, *t, asio::ip::udp::v4(), asio::ip::udp::v6(), ep)) {
    return ListenError(network, hostport, "socket", ec);
  }
  std::error_code ec;
#if defined(SO_REUSEPORT)
  if (reuse_port) {
    int one = 1;
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      return ListenError(network, hostport, "setsockopt", std::error_code(errno, std::system_category()));
    }
  }
#else
  (void)reuse_port;
#endif
  s.bind(ep, ec);
  if (ec) return ListenError(network, hostport, "bind", ec);
  return s;
}

Result<asio::ip::tcp::acceptor> OpenStreamListener(std::string_view network, std::string_view hostport,
                                                   const asio::any_io_executor& ex) {
  auto t = ResolveListenAddr(network, hostport);
  if (!t) return Error::Wrap(fmt::format("listen {} {}", network, hostport), t.error());
  asio::ip::tcp::acceptor a(ex);
  asio::ip::tcp::endpoint ep;
  if (auto ec = OpenFamily(a, *t, asio::ip::tcp::v4(), asio::ip::tcp::v6(), ep)) {
    return ListenError(network, hostport, "socket", ec);
  }
  std::error_code ec;
#if !defined(_WIN32)
  // The usual default of servers on POSIX systems: a restart must not wait for old connections
  // in TIME_WAIT. (On Windows the same option would let others steal the port.)
  a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  a.bind(ep, ec);
  if (ec) return ListenError(network, hostport, "bind", ec);
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenError(network, hostport, "listen", ec);
  return a;
}

}  // namespace ombrix::net
