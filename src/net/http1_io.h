// HTTP/1.1 over a net::Stream (TCP now, TLS alike): one request/response exchange for clients, and
// a per-connection object for servers that reads requests one after another and answers them.
// Each call takes a deadline; when it passes the stream is cancelled and the call fails with
// net::ErrTimeout() ("i/o timeout"). The stream, its executor and the awaiting coroutine must be
// one single-threaded strand, as everywhere in this program. The caller owns and closes the stream.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/result.h"
#include "net/deadline.h"
#include "net/http1.h"
#include "net/stream.h"

namespace ombrix::net::http {

using Clock = std::chrono::steady_clock;

// Writes `req` on an open connection and reads the response to it. The response's keep_alive says
// whether the connection may carry the next request; it is false whenever the server said close,
// the body ran to the end of the stream, or the server sent more than the response. After an error
// the connection is useless. An error that Is(ErrNoMessage()) means that no byte of a response
// arrived (the write failed, or the stream ended or timed out first): on a connection taken from a
// pool it usually means the server had closed it, and the request may be sent again on a new one.
asio::awaitable<Result<Response>> RoundTrip(Stream& stream, const Request& req, Clock::time_point deadline,
                                            const Limits& limits = {});

// The server side of one connection. Bytes that arrive after a request (pipelined requests) are
// kept for the next ReadRequest, so nothing is lost between messages.
//
//   http::ServerConn conn(stream, limits);
//   while (true) {
//     auto req = co_await conn.ReadRequest(Clock::now() + 10s);
//     if (!req) {
//       if (auto resp = http::ResponseForReadError(req.error())) co_await conn.WriteResponse(*resp, ...);
//       break;
//     }
//     if (co_await conn.WriteResponse(Handle(*req), Clock::now() + 10s) || !conn.KeepOpen()) break;
//   }
//   stream.Close();
class ServerConn {
 public:
  explicit ServerConn(Stream& stream, const Limits& limits = {});

  // The next request, body included, arriving before `deadline`. A request with "Expect:
  // 100-continue" gets its interim "100 Continue" here, once its header block passed the limits.
  // Errors: see ResponseForReadError; ErrNoMessage() when the peer closed, failed or stayed silent
  // before the first byte (the normal end of a keep-alive connection).
  asio::awaitable<Result<Request>> ReadRequest(Clock::time_point deadline);

  // Answers the request last read (or the failed read). Adds a Date field when there is none, and
  // "Connection: close" when the connection ends after this response: when `resp.keep_alive` is
  // false, the request asked for it, or the read failed. The answer to HEAD goes without its body.
  // After a failed read it also reads and drops what the client still sends, for a second at most,
  // so that closing does not reset the connection before the client has read the answer.
  asio::awaitable<Error> WriteResponse(const Response& resp, Clock::time_point deadline);

  // Whether to read another request after the last response.
  bool KeepOpen() const { return keep_open_; }
  // True while ReadRequest waits for the first byte of a request: a graceful shutdown may close
  // such a connection (stream.Cancel() ends the wait with ErrNoMessage) and leave the others be.
  bool Idle() const { return idle_; }

 private:
  asio::awaitable<Error> WriteAll(const std::string& data, Clock::time_point deadline);
  asio::awaitable<void> Linger(Clock::time_point deadline);

  Stream& stream_;
  Limits limits_;
  std::string pending_;  // received, not yet parsed: the start of the next request
  std::string buf_;      // read buffer
  bool head_request_ = false;
  bool request_keep_alive_ = false;
  bool read_failed_ = false;
  bool keep_open_ = false;
  bool idle_ = false;
};

// The answer a server gives to a failed ReadRequest, with "Connection: close" and a plain-text body
// such as "413 Request Entity Too Large": 400 for a malformed request, 413 for a body over the limit
// (told from the Content-Length before any of the body is read), 431 for a header block over it,
// 408 when the deadline passed mid-request. None when the peer went away or nothing had arrived.
std::optional<Response> ResponseForReadError(const Error& err);

// An HTTP-date for the Date field ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace ombrix::net::http
