/*
 * Resolves a host:port address and opens sockets for SimpleDialer, and implements Conn's executor,
 * peer-address and close calls. DialContext checks the context, validates the network and address,
 * and hands the rest to Connect, except for a UDP IP literal, which it connects at once. Connect
 * takes endpoints from Endpoints, which uses an IP literal directly or else asks the system
 * resolver, and tries them in order, keeping the last error. Each wait on the resolver or on a TCP
 * connect has a CancelGuard built from ctx with a hook that cancels the resolver or closes the
 * connection, and the context is checked after each such wait.
 */
#include "net/dialer.h"

#include <optional>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/strings.h"
#include "net/io_guard.h"
#include "platform/platform.h"

namespace ombrix::net {

namespace {

// Each awaited operation yields its error code inside a tuple instead of throwing, so failures
// come back as values that the coroutines turn into Error results.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The message names the operation: network "tcp" and address "host:53" give "dial tcp host:53"
// over the inner error.
Error DialError(const std::string& network, const std::string& address, const Error& inner) {
  return Error::Wrap("dial " + network + " " + address, inner);
}

// The op text carries its own separator, as in "connect: ", and is followed directly by the
// platform's text for ec; ListenPacket passes an empty op.
Error CodeError(std::string_view op, const std::error_code& ec) {
  return Error::FromCode(ec, std::string(op) + platform::ErrorText(ec));
}

template <class Protocol>
asio::awaitable<Result<typename asio::ip::basic_resolver<Protocol>::results_type>> Resolve(
    const async::Context& ctx, const std::string& host, const std::string& port) {
  auto ex = co_await asio::this_coro::executor;
  // The resolver is held by shared_ptr so that the cancel hook, which captures a copy, can reach
  // it for as long as the hook exists.
  auto resolver = std::make_shared<asio::ip::basic_resolver<Protocol>>(ex);
  CancelGuard guard(ctx, ex, [resolver] { resolver->cancel(); });
  auto [ec, results] = co_await resolver->async_resolve(host, port, kAsTuple);
  // The context is checked before ec, so a lookup ended by the context reports the context's error
  // rather than the aborted resolve.
  if (ctx.Done()) co_return ctx.Err();
  if (ec) co_return CodeError("lookup " + host + ": ", ec);
  // An empty result set becomes an error, so callers always receive at least one endpoint.
  if (results.empty()) co_return Error::New("lookup " + host + ": no such host");
  co_return results;
}

// The endpoint when `host` is an IP literal; no name lookup is needed then.
template <class Protocol>
std::optional<Result<typename Protocol::endpoint>> LiteralEndpoint(const std::string& host,
                                                                   const std::string& port) {
  // There are three outcomes: nullopt when host is not an IP literal, so the caller resolves it by
  // name; an error when host is a literal but the port is not valid; and the endpoint otherwise.
  std::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  char* end = nullptr;
  unsigned long n = std::strtoul(port.c_str(), &end, 10);
  // An empty port would otherwise parse as 0 with end already at the terminator. "53" gives 53,
  // "53x" leaves end at 'x' and fails, and "70000" exceeds 65535 and fails.
  if (port.empty() || *end != '\0' || n > 65535)
    return Result<typename Protocol::endpoint>(Error::New("invalid port " + Quote(port)));
  return Result<typename Protocol::endpoint>(typename Protocol::endpoint(ip, static_cast<uint16_t>(n)));
}

template <class Protocol>
asio::awaitable<Result<std::vector<typename Protocol::endpoint>>> Endpoints(const async::Context& ctx,
                                                                            const std::string& host,
                                                                            const std::string& port) {
  // A literal host skips the resolver and its cancellation hook, and a bad port on a literal fails
  // here without any lookup.
  if (auto lit = LiteralEndpoint<Protocol>(host, port)) {
    if (!*lit) co_return lit->error();
    co_return std::vector<typename Protocol::endpoint>{**lit};
  }
  auto resolved = co_await Resolve<Protocol>(ctx, host, port);
  if (!resolved) co_return resolved.error();
  std::vector<typename Protocol::endpoint> eps;
  // Only the endpoints are kept, in the resolver's order, which is the order Connect tries them
  // in.
  for (const auto& e : *resolved) eps.push_back(e.endpoint());
  co_return eps;
}

// Connecting a datagram socket only records the peer in the kernel: it completes at once, so it
// needs neither a wait nor a cancellation hook.
Result<ConnPtr> ConnectUdpNow(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& ep) {
  auto conn = std::make_shared<Conn>(asio::ip::udp::socket(ex));
  std::error_code ec;
  // open and connect are synchronous. A failure in open skips connect, and both failures are
  // reported through the same ec.
  conn->Udp().open(ep.protocol(), ec);
  if (!ec) conn->Udp().connect(ep, ec);
  if (ec) return CodeError("connect: ", ec);
  return conn;
}

// Connects to the first endpoint that accepts; for UDP that is the first one.
template <class Protocol>
asio::awaitable<Result<ConnPtr>> Connect(const async::Context& ctx, const std::string& host,
                                         const std::string& port) {
  auto ex = co_await asio::this_coro::executor;
  // For UDP, a literal host is connected here with no wait at all; a name still goes through
  // resolution below.
  if constexpr (std::is_same_v<Protocol, asio::ip::udp>) {
    if (auto lit = LiteralEndpoint<Protocol>(host, port)) {
      if (!*lit) co_return lit->error();
      co_return ConnectUdpNow(ex, **lit);
    }
  }
  auto eps = co_await Endpoints<Protocol>(ctx, host, port);
  if (!eps) co_return eps.error();
  if (ctx.Done()) co_return ctx.Err();
  // Holds the error of the latest failed endpoint. eps is never empty here, because Resolve
  // rejects an empty set, so a loop that fails throughout always leaves a real error in it.
  Error last;
  if constexpr (std::is_same_v<Protocol, asio::ip::udp>) {
    for (const auto& ep : *eps) {
      auto conn = ConnectUdpNow(ex, ep);
      if (conn) co_return conn;
      last = conn.error();
    }
    co_return last;
  }
  for (const auto& ep : *eps) {
    // Each endpoint gets a fresh Conn, so the guard's Close for one attempt never touches the
    // socket of the next.
    auto conn = std::make_shared<Conn>(typename Protocol::socket(ex));
    typename Protocol::socket* sock = nullptr;
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      sock = &conn->Tcp();
    } else {
      sock = &conn->Udp();
    }
    // The guard lives for one iteration only, so a context that ends during a later attempt closes
    // that attempt's socket.
    CancelGuard guard(ctx, ex, [conn] { conn->Close(); });
    auto [ec] = co_await sock->async_connect(ep, kAsTuple);
    // The context is checked before ec, so a connect aborted by the guard's Close reports the
    // context's error rather than the abort.
    if (ctx.Done()) co_return ctx.Err();
    if (!ec) {
      if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
        // Every protocol over these connections writes whole messages; Nagle would hold back the
        // second of two small writes until the first is acknowledged, which a peer that delays
        // its acknowledgements makes 40 ms on Linux.
        std::error_code opt_ec;
        // A failure to set the option is ignored, and the connection is returned as it is.
        sock->set_option(asio::ip::tcp::no_delay(true), opt_ec);
      }
      co_return conn;
    }
    last = CodeError("connect: ", ec);
  }
  co_return last;
}

}  // namespace

asio::any_io_executor Conn::get_executor() {
  // Both alternatives of the variant provide get_executor, so one generic lambda serves either of
  // them.
  return std::visit([](auto& s) -> asio::any_io_executor { return s.get_executor(); }, sock_);
}

std::string Conn::RemoteAddr() const {
  if (const auto* udp = std::get_if<asio::ip::udp::socket>(&sock_)) return PeerAddr(*udp);
  return std::get<TcpStream>(sock_).RemoteAddr();
}

void Conn::Close() {
  // Errors from closing the datagram socket are discarded; a stream closes through TcpStream's own
  // Close.
  if (auto* udp = std::get_if<asio::ip::udp::socket>(&sock_)) {
    std::error_code ec;
    udp->close(ec);
    return;
  }
  std::get<TcpStream>(sock_).Close();
}

void Conn::CloseSoon(const std::shared_ptr<Conn>& conn) {
  if (!conn) return;
  // The posted lambda holds a copy of the shared_ptr, so the Conn stays alive until Close has run
  // on its executor.
  asio::post(conn->get_executor(), [conn] { conn->Close(); });
}

asio::awaitable<Result<ConnPtr>> SimpleDialer::DialContext(async::Context ctx, std::string network,
                                                           std::string address) {
  // A context that has already ended fails before any parsing, wrapped like every other dial
  // failure.
  if (ctx.Done()) co_return DialError(network, address, ctx.Err());
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    co_return DialError(network, address, Error::New("address " + address + ": missing port in address"));
  }
  if (network != "tcp" && network != "udp") {
    co_return DialError(network, address, Error::New("unknown network " + network));
  }
  std::optional<Result<ConnPtr>> r;
  if (network == "udp") {
    // The common case of a plain upstream, done here rather than in a further coroutine.
    if (auto lit = LiteralEndpoint<asio::ip::udp>(host, port); lit && *lit) {
      r.emplace(ConnectUdpNow(co_await asio::this_coro::executor, **lit));
    } else {
      r.emplace(co_await Connect<asio::ip::udp>(ctx, host, port));
    }
  } else {
    r.emplace(co_await Connect<asio::ip::tcp>(ctx, host, port));
  }
  // Every failure from either branch gets the same "dial network address" prefix.
  if (!*r) co_return DialError(network, address, r->error());
  co_return std::move(*r);
}

asio::awaitable<Result<asio::ip::udp::socket>> SimpleDialer::ListenPacket(async::Context ctx,
                                                                          std::string network,
                                                                          std::string address) {
  auto ex = co_await asio::this_coro::executor;
  if (network != "udp") co_return Error::New("listen " + network + ": unknown network " + network);
  if (ctx.Done()) co_return Error::Wrap("listen udp", ctx.Err());
  std::string host, port;
  bool v6 = false;
  if (SplitHostPort(address, &host, &port)) {
    std::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    v6 = !ec && ip.is_v6() && !ip.to_v6().is_v4_mapped();
  }
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  const auto proto = v6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
  sock.open(proto, ec);
  // Port 0 lets the system pick an ephemeral port on the unspecified address of the chosen family.
  if (!ec) sock.bind(asio::ip::udp::endpoint(proto, 0), ec);
  // CodeError with an empty op leaves only the platform's text, placed under "listen udp".
  if (ec) co_return Error::Wrap("listen udp", CodeError("", ec));
  co_return std::move(sock);
}

}  // namespace ombrix::net
