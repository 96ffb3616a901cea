// An HTTP/2 client connection on nghttp2 over any net::Stream (TLS with ALPN "h2" in practice):
// any number of requests, from any thread, multiplexed as streams on the one connection. The
// session pings the server after a quiet spell and closes itself when it has been idle long enough,
// and it reports GOAWAY and RST_STREAM to the requests they end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "async/context.h"
#include "common/result.h"
#include "net/http1.h"
#include "net/sign_of_life.h"
#include "net/stream.h"

struct nghttp2_session;

namespace ombrix::net::http {

// The request never reached the application on the server (refused, or above the last stream of a
// GOAWAY, or the connection was closing): it may be sent again on another connection.
const Error& ErrUnprocessed();

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  struct Options {
    // A PING goes out when no frame has arrived for this long; no answer within ping_timeout closes
    // the connection.
    std::chrono::milliseconds ping_after = std::chrono::seconds(30);
    std::chrono::milliseconds ping_timeout = std::chrono::seconds(15);
    // The connection closes when it has carried no request for this long.
    std::chrono::milliseconds idle_close = std::chrono::minutes(5);
    // A longer response body ends its stream with an error.
    size_t max_body_bytes = 64 * 1024;
    // Header bytes of a response, interim (1xx) blocks and trailers included: name, value and 32
    // per field, as the protocol counts them.
    size_t max_header_bytes = kMaxHeaderBytes;
  };

  // Runs a session on `stream`, whose server agreed to HTTP/2, on the stream's executor.
  // `on_end` runs there once when the session has ended.
  static Result<std::shared_ptr<Http2Session>> Start(std::shared_ptr<Stream> stream, Options opts,
                                                     std::function<void()> on_end = {});
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // One request and its whole response. The request's Host field becomes its :authority and its
  // target its :path; the other fields go out with lower-case names. Safe from any thread. When
  // ctx ends first the stream is reset and ctx's error returned.
  asio::awaitable<Result<Response>> RoundTrip(async::Context ctx, Request req, std::string scheme = "https");

  // Whether a new request may go on this connection: not ended, no GOAWAY, stream IDs left.
  bool Usable() const { return usable_.load(std::memory_order_acquire); }
  // Requests in flight.
  int Active() const { return active_.load(std::memory_order_relaxed); }
  // Sends GOAWAY and ends the session; requests in flight fail. Safe from any thread.
  void Close();
  // The same once no request is in flight (at once when none is). Safe from any thread.
  void CloseWhenIdle();

  // Frames the session has received and PINGs it has sent, for tests.
  int PingsSent() const { return pings_sent_.load(); }

 private:
  struct StreamState;
  struct Callbacks;

  Http2Session(std::shared_ptr<Stream> stream, Options opts, std::function<void()> on_end);
  Error Init();
  void Submit(const std::shared_ptr<StreamState>& st);
  void CancelStream(const std::shared_ptr<StreamState>& st);
  void End(const Error& why);
  void BeginClose();
  void Kick();
  void Touch();
  // After a write: watches for the peer's acknowledgement while requests are in flight.
  void WatchSilence();

  // Each loop keeps the session alive through its argument until the session ends.
  asio::awaitable<void> ReadLoop(std::shared_ptr<Http2Session> keep_alive);
  asio::awaitable<void> WriteLoop(std::shared_ptr<Http2Session> keep_alive);
  asio::awaitable<void> TimerLoop(std::shared_ptr<Http2Session> keep_alive);

  std::shared_ptr<Stream> stream_;
  Options opts_;
  std::function<void()> on_end_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  asio::steady_timer write_wake_;
  asio::steady_timer timer_;
  bool ended_ = false;
  bool closing_ = false;  // our GOAWAY is on its way; the session ends once it is out
  bool close_when_idle_ = false;
  std::chrono::steady_clock::time_point close_deadline_;
  Error end_error_;
  int32_t goaway_last_stream_ = -1;  // -1: no GOAWAY received
  std::chrono::steady_clock::time_point last_frame_;
  std::chrono::steady_clock::time_point idle_since_;
  std::chrono::steady_clock::time_point ping_sent_at_;
  std::unique_ptr<SilenceWatch> silence_;
  bool ping_outstanding_ = false;

  std::atomic<bool> usable_{true};
  std::atomic<int> active_{0};
  std::atomic<int> pings_sent_{0};
};

}  // namespace ombrix::net::http
