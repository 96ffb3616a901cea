// A connected byte stream as the protocols above it see it: the DNS exchange with its length
// prefix, HTTP/1.1 and HTTP/2 run unchanged over plain TCP or over TLS.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/socket.h"

namespace ombrix::net {

struct IoResult {
  std::error_code ec;
  size_t n = 0;
};

// Not thread-safe, like the socket underneath: use it on its executor only. Cancel makes every
// pending operation complete with asio::error::operation_aborted; Close does that and releases
// the connection.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::any_io_executor get_executor() = 0;
  // Completes when at least one byte was read, or with the error (asio::error::eof at the end).
  virtual asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) = 0;
  // Completes when every byte was written, or with the error.
  virtual asio::awaitable<IoResult> Write(asio::const_buffer buf) = 0;
  virtual void Cancel() = 0;
  virtual void Close() = 0;
  // The peer as "ip:port" (IPv6 in brackets); empty when the stream is closed.
  virtual std::string RemoteAddr() const = 0;
  // What the peer has acknowledged of the bytes written, as the TCP connection underneath knows
  // it: the sign of life of a peer that has not answered yet. Nothing when it cannot tell.
  virtual std::optional<platform::TcpSendProgress> SendProgress() { return std::nullopt; }
};

// Fills `buf` completely, or fails (eof before the end of `buf` is an error).
asio::awaitable<IoResult> ReadFull(Stream& s, asio::mutable_buffer buf);

// The peer of a connected socket as "ip:port"; empty when it has none.
template <class Socket>
std::string PeerAddr(const Socket& s);

class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket s) : sock_(std::move(s)) {}

  asio::ip::tcp::socket& Socket() { return sock_; }

  asio::any_io_executor get_executor() override { return sock_.get_executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> Write(asio::const_buffer buf) override;
  void Cancel() override;
  void Close() override;
  std::string RemoteAddr() const override;
  std::optional<platform::TcpSendProgress> SendProgress() override;

 private:
  asio::ip::tcp::socket sock_;
};

}  // namespace ombrix::net
