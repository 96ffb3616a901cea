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
#include <asio/ip/udp.hpp>

#include "common/error.h"
#include "dnsmsg/message.h"
#include "net/deadline.h"
#include "net/stream.h"

namespace ombrix::net {

// A reply, an error, or both (a reply that did not decode travels with its unpack error).
struct ExchangeResult {
  std::shared_ptr<dnsmsg::Message> msg;
  Error err;
};

inline constexpr std::chrono::steady_clock::duration kExchangeTimeout = std::chrono::seconds(5);
inline constexpr size_t kDefaultReceiveBuffer = 4096;

// The errors of an exchange; each is one shared value, so callers can test with Error::Is.
const Error& ErrIdMismatch();  // "dns: id mismatch"
const Error& ErrShortRead();   // "dns: short read"

// The datagram buffer for the reply: the query's advertised EDNS0 payload when it is at least 512.
size_t ReceiveBufferSize(const dnsmsg::Message& query);

asio::awaitable<ExchangeResult> Exchange(asio::ip::udp::socket& sock, const dnsmsg::Message& query,
                                         std::chrono::steady_clock::duration timeout = kExchangeTimeout);

namespace detail {

// Packs `query` after a 2-byte length placeholder and fills it in.
Error PackWithPrefix(const dnsmsg::Message& query, std::string& out);
// Decides what one received message means for the exchange. `skip` is set for a datagram with another ID.
ExchangeResult ReadReply(std::string_view data, uint16_t id, bool datagram, bool& skip);

}  // namespace detail

// The exchange over a byte stream (TCP, TLS): the query and the reply each with a 2-byte length
// prefix. The stream is cancelled when the deadline passes.
asio::awaitable<ExchangeResult> Exchange(Stream& stream, const dnsmsg::Message& query,
                                         std::chrono::steady_clock::duration timeout = kExchangeTimeout);

}  // namespace ombrix::net
