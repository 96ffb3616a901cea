// One query/response exchange on a connection the caller has already opened: UDP (skip datagrams
// that are not the reply) or any byte stream (2-byte length prefix, one reply). One deadline from
// the start of the exchange bounds the write and every read, whatever the peer sends in between.
//
// The query leaves with a fresh random message ID, never the caller's: a caller may be the one who
// also forges replies. A reply counts only when it comes from the connected peer, carries that ID
// and asks the query's questions (names compared without regard to ASCII case); it is handed back
// with the caller's ID.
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
  // Datagrams read and dropped on the way: from another source, with another ID or question.
  int dropped = 0;
};

inline constexpr std::chrono::steady_clock::duration kExchangeTimeout = std::chrono::seconds(5);
inline constexpr size_t kDefaultReceiveBuffer = 4096;

// The errors of an exchange; each is one shared value, so callers can test with Error::Is.
const Error& ErrIdMismatch();        // "dns: id mismatch"
const Error& ErrQuestionMismatch();  // "dns: question mismatch"
const Error& ErrShortRead();         // "dns: short read"

// A message ID for one upstream exchange, from the system's secure random source.
uint16_t NewMessageId();

// The datagram buffer for the reply: the query's advertised EDNS0 payload when it is at least 512.
size_t ReceiveBufferSize(const dnsmsg::Message& query);

asio::awaitable<ExchangeResult> Exchange(asio::ip::udp::socket& sock, const dnsmsg::Message& query,
                                         std::chrono::steady_clock::duration timeout = kExchangeTimeout);

namespace detail {

// Packs `query` after a 2-byte length placeholder and fills it in.
Error PackWithPrefix(const dnsmsg::Message& query, std::string& out);
// Whether the reply asks what the query asked: the same number of questions, each with the same
// type, class and name but for ASCII letter case.
bool SameQuestions(const dnsmsg::Message& reply, const dnsmsg::Message& query);
// Decides what one received message means for the exchange of `query`, sent with `wire_id`. A
// datagram that is not the reply sets `skip`; on a stream it is an error. An accepted reply
// carries the query's own ID.
ExchangeResult ReadReply(std::string_view data, const dnsmsg::Message& query, uint16_t wire_id, bool datagram,
                         bool& skip);

}  // namespace detail

// The exchange over a byte stream (TCP, TLS): the query and the reply each with a 2-byte length
// prefix. The stream is cancelled when the deadline passes.
asio::awaitable<ExchangeResult> Exchange(Stream& stream, const dnsmsg::Message& query,
                                         std::chrono::steady_clock::duration timeout = kExchangeTimeout);

}  // namespace ombrix::net
