// How upstream clients reach the network: the Dialer contract, the connection it hands out, and the
// plain dialer over the operating system's sockets.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "async/context.h"
#include "common/result.h"
#include "net/stream.h"

namespace ombrix::net {

// A connected stream or datagram socket. Like the socket inside, it is not thread-safe: use it on
// its executor only (CloseSoon is the one call that may come from anywhere).
class Conn {
 public:
  explicit Conn(asio::ip::tcp::socket s) : sock_(std::in_place_type<TcpStream>, std::move(s)) {}
  explicit Conn(asio::ip::udp::socket s) : sock_(std::move(s)) {}

  bool IsStream() const { return std::holds_alternative<TcpStream>(sock_); }
  net::Stream& Stream() { return std::get<TcpStream>(sock_); }
  asio::ip::tcp::socket& Tcp() { return std::get<TcpStream>(sock_).Socket(); }
  asio::ip::udp::socket& Udp() { return std::get<asio::ip::udp::socket>(sock_); }
  asio::any_io_executor get_executor();

  // The peer as "ip:port" (IPv6 in brackets); empty when the socket is closed.
  std::string RemoteAddr() const;
  // Closes the socket, aborting any operation pending on it. Call on the socket's executor.
  void Close();
  // Posts Close to the socket's executor.
  static void CloseSoon(const std::shared_ptr<Conn>& conn);

 private:
  std::variant<TcpStream, asio::ip::udp::socket> sock_;
};
using ConnPtr = std::shared_ptr<Conn>;

// The one way clients reach the network. Sockets are made on the calling coroutine's executor.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // A socket connected to `address` (host:port; the host a name or an IP literal, IPv6 in brackets,
  // possibly with a zone) over `network` "udp" or "tcp". Gives up when ctx ends.
  virtual asio::awaitable<Result<ConnPtr>> DialContext(async::Context ctx, std::string network,
                                                       std::string address) = 0;
  // An unconnected datagram socket bound to the unspecified address of the family of `address`
  // (the ip:port of the peer it will talk to) on an ephemeral port.
  virtual asio::awaitable<Result<asio::ip::udp::socket>> ListenPacket(async::Context ctx, std::string network,
                                                                      std::string address) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// The operating system's sockets, nothing more: no local address, no interface, no proxy; names
// resolved by the system resolver. Stateless.
class SimpleDialer final : public Dialer {
 public:
  asio::awaitable<Result<ConnPtr>> DialContext(async::Context ctx, std::string network,
                                               std::string address) override;
  asio::awaitable<Result<asio::ip::udp::socket>> ListenPacket(async::Context ctx, std::string network,
                                                              std::string address) override;
};

}  // namespace ombrix::net
