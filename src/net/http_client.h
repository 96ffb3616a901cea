// An HTTP client for one origin over HTTP/1.1 or HTTP/2: connections come from a Dialer, TLS from
// the given settings, and the server's ALPN choice decides the protocol of each connection. HTTP/2
// connections carry every request at once; HTTP/1.1 connections one at a time, kept for reuse.
// Requests that never reached the server's application (a connection closed while idle, a GOAWAY)
// are sent once more on a new connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/context.h"
#include "async/one_creator.h"
#include "common/result.h"
#include "net/dialer.h"
#include "net/http1.h"
#include "net/http2.h"
#include "tls/tls_config.h"

namespace ombrix::net::http {

struct TransportOptions {
  DialerPtr dialer;
  // host:port of the origin; connections go there.
  std::string address;
  // TLS for "https" (its next_protos is the ALPN offer; server_name the origin's host); none for
  // plain HTTP/1.1.
  std::shared_ptr<const tls::TlsConfig> tls;
  // Idle connections are closed after this long.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  // HTTP/2: the PING health check after this long without a frame, and how long its answer may take.
  std::chrono::milliseconds read_idle_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds ping_timeout = std::chrono::seconds(15);
  // HTTP/1.1 connections kept idle at most.
  size_t max_idle_conns = 16;
  Limits limits;
  // Without TLS: HTTP/2 from the first byte (prior knowledge) instead of HTTP/1.1. For tests and
  // fuzz targets, which need HTTP/2 without a TLS peer.
  bool cleartext_http2 = false;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(TransportOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request and its whole response, ending by `deadline` or when ctx ends.
  asio::awaitable<Result<Response>> RoundTrip(async::Context ctx, Request req,
                                              std::chrono::steady_clock::time_point deadline);
  // Closes the connections that carry no request now; busy HTTP/2 connections close once idle.
  // Requests in flight finish.
  void CloseIdleConnections();

  struct Stats {
    int dials = 0;       // TCP connections opened
    int handshakes = 0;  // TLS handshakes completed
    int resumed = 0;     // of them, resumed sessions
    int http2 = 0;       // connections that speak HTTP/2
  };
  Stats GetStats() const;

 private:
  struct IdleConn;
  struct Dialed;

  asio::awaitable<Result<Dialed>> Dial(async::Context ctx, std::chrono::steady_clock::time_point deadline);
  asio::awaitable<Result<Response>> RoundTripOnce(async::Context ctx, const Request& req,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  bool& retry);
  asio::awaitable<Result<Response>> OverHttp1(std::shared_ptr<Stream> conn, async::Context ctx,
                                              const Request& req,
                                              std::chrono::steady_clock::time_point deadline, bool pooled,
                                              bool& retry);
  std::shared_ptr<Http2Session> UsableSession();
  std::shared_ptr<Stream> TakeIdle();
  void PutIdle(std::shared_ptr<Stream> conn);
  void AddSession(const std::shared_ptr<Http2Session>& s);

  TransportOptions opts_;
  std::string scheme_;
  std::shared_ptr<bool> alive_;  // weak references from callbacks see the transport go

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Http2Session>> sessions_;
  std::vector<std::shared_ptr<IdleConn>> idle_;  // HTTP/1.1, most recent last
  bool http1_only_ = false;                      // the server chose HTTP/1.1 once; connections are not shared
  // While a connection whose protocol is not known yet is being opened, other requests wait for it
  // rather than open their own: it may well speak HTTP/2. What it gives joins sessions_ (or is the
  // opener's own HTTP/1.1 connection): nothing is kept here.
  async::OneCreator<std::shared_ptr<Http2Session>> opening_;

  std::atomic<int> dials_{0}, handshakes_{0}, resumed_{0}, http2_{0};
};

// The error of a request that the client's own time limit ended: a time-out, but not the caller's
// context deadline.
const Error& ErrClientTimeout();

// A transport with an overall limit per request (connecting, sending and reading the body).
class Client {
 public:
  Client(std::shared_ptr<Transport> transport, std::chrono::milliseconds timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}
  asio::awaitable<Result<Response>> Do(async::Context ctx, Request req);
  Transport& GetTransport() { return *transport_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_;
};

}  // namespace ombrix::net::http
