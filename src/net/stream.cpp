/*
 * Implements the whole-buffer read, peer address formatting and the plain TCP stream. Asio
 * operations are awaited as (error, count) tuples, so failures come back as IoResult values
 * instead of exceptions.
 */
#include "net/stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/strings.h"

namespace ombrix::net {

namespace {
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<IoResult> ReadFull(Stream& s, asio::mutable_buffer buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult r = co_await s.ReadSome(buf + got);
    // Bytes from a read that also failed are counted before returning, so the result shows how far
    // the buffer got: for example 7 of 10 bytes at eof.
    got += r.n;
    if (r.ec) co_return IoResult{r.ec, got};
  }
  // An empty buffer skips the loop and succeeds with n = 0.
  co_return IoResult{{}, got};
}

template <class Socket>
std::string PeerAddr(const Socket& s) {
  std::error_code ec;
  auto ep = s.remote_endpoint(ec);
  // A socket with no peer, unconnected or closed, gives an empty string instead of an error.
  if (ec) return {};
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}
// The template is defined only here, so only these two socket types can use it.
template std::string PeerAddr(const asio::ip::tcp::socket&);
template std::string PeerAddr(const asio::ip::udp::socket&);

asio::awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer buf) {
  auto [ec, n] = co_await sock_.async_read_some(buf, kAsTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::Write(asio::const_buffer buf) {
  // async_write keeps writing until the whole buffer is sent or an error stops it; n may then be
  // partial.
  auto [ec, n] = co_await asio::async_write(sock_, buf, kAsTuple);
  co_return IoResult{ec, n};
}

void TcpStream::Cancel() {
  std::error_code ec;
  // Errors are ignored, so cancelling or closing a socket that is already closed never throws.
  sock_.cancel(ec);
}

void TcpStream::Close() {
  std::error_code ec;
  sock_.close(ec);
}

std::string TcpStream::RemoteAddr() const {
  return PeerAddr(sock_);
}

std::optional<platform::TcpSendProgress> TcpStream::SendProgress() {
  // A closed socket has no native handle to query, so no progress is reported.
  if (!sock_.is_open()) return std::nullopt;
  return platform::GetTcpSendProgress(sock_.native_handle());
}

}  // namespace ombrix::net
