// One query/response exchange on a connection the caller has already opened: UDP (skip replies with
// other IDs) or any byte stream (2-byte length prefix, one reply). One deadline from the start of the
// exchange bounds the write and every read, whatever the peer sends in between.
//
// The socket or stream, its timer and the awaiting coroutine must share one single-threaded executor
// (as every task of this program does). Closing the socket from another task aborts the exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/error.h"
#include "dnsmsg/message.h"

namespace ombrix::dnsmsg {

// A reply, an error, or both (a reply that did not decode travels with its unpack error).
struct ExchangeResult {
  std::shared_ptr<Message> msg;
  Error err;
};

inline constexpr std::chrono::steady_clock::duration kExchangeTimeout = std::chrono::seconds(5);
inline constexpr size_t kDefaultReceiveBuffer = 4096;

// The errors of an exchange; each is one shared value, so callers can test with Error::Is.
const Error& ErrIdMismatch();  // "dns: id mismatch"
const Error& ErrShortRead();   // "dns: short read"
const Error& ErrTimeout();     // "i/o timeout", code std::errc::timed_out

// The datagram buffer for the reply: the query's advertised EDNS0 payload when it is at least 512.
size_t ReceiveBufferSize(const Message& query);

asio::awaitable<ExchangeResult> Exchange(asio::ip::udp::socket& sock, const Message& query,
                                         std::chrono::steady_clock::duration timeout = kExchangeTimeout);

namespace detail {

// Runs `on_expiry` once when the deadline passes, unless the Deadline was destroyed first.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
           std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool Expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The time-out when the deadline caused the failure, else the I/O error itself.
Error IoError(std::error_code ec, const Deadline& deadline);
// Packs `query` after a 2-byte length placeholder and fills it in.
Error PackWithPrefix(const Message& query, std::string& out);
// Decides what one received message means for the exchange. `skip` is set for a datagram with another ID.
ExchangeResult ReadReply(std::string_view data, uint16_t id, bool datagram, bool& skip);

template <class Stream>
void CancelStream(Stream& s) {
  std::error_code ec;
  if constexpr (requires { s.cancel(ec); }) {
    s.cancel(ec);
  } else if constexpr (requires { s.cancel(); }) {
    s.cancel();
  } else {
    s.lowest_layer().cancel(ec);
  }
}

}  // namespace detail

// The exchange over a byte stream: a TCP socket, or any stream with async read/write and cancel().
template <class Stream>
asio::awaitable<ExchangeResult> ExchangeStream(
    Stream& stream, const Message& query, std::chrono::steady_clock::duration timeout = kExchangeTimeout) {
  constexpr auto use = asio::experimental::as_tuple(asio::use_awaitable);
  detail::Deadline deadline(stream.get_executor(), std::chrono::steady_clock::now() + timeout,
                            [&stream] { detail::CancelStream(stream); });
  std::string wire;
  if (Error err = detail::PackWithPrefix(query, wire)) co_return ExchangeResult{nullptr, err};
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(wire), use);
  if (wec) co_return ExchangeResult{nullptr, detail::IoError(wec, deadline)};
  if (deadline.Expired()) co_return ExchangeResult{nullptr, ErrTimeout()};

  unsigned char prefix[2];
  auto [lec, lread] = co_await asio::async_read(stream, asio::buffer(prefix), use);
  if (lec) co_return ExchangeResult{nullptr, detail::IoError(lec, deadline)};
  if (deadline.Expired()) co_return ExchangeResult{nullptr, ErrTimeout()};
  const size_t len = static_cast<size_t>(prefix[0]) << 8 | prefix[1];
  std::string body(len, '\0');
  auto [bec, bread] = co_await asio::async_read(stream, asio::buffer(body), use);
  if (bec) co_return ExchangeResult{nullptr, detail::IoError(bec, deadline)};
  bool skip = false;
  co_return detail::ReadReply(body, query.id, false, skip);
}

inline asio::awaitable<ExchangeResult> Exchange(
    asio::ip::tcp::socket& sock, const Message& query,
    std::chrono::steady_clock::duration timeout = kExchangeTimeout) {
  return ExchangeStream(sock, query, timeout);
}

}  // namespace ombrix::dnsmsg
