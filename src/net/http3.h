// An HTTP/3 client on nghttp3 over one QUIC connection, and the round-tripper that keeps that
// connection for one server and dials a new one when it is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nghttp3/nghttp3.h>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "async/context.h"
#include "async/event.h"
#include "async/one_creator.h"
#include "common/result.h"
#include "net/http3_response.h"
#include "net/quic_conn.h"

namespace ombrix::net {

struct Http3Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
};

// HTTP/3 on the streams of a QuicConn. Requests may go out in 0-RTT when the connection was dialed
// early; a rejected 0-RTT makes them go out again after the handshake. A response whose header
// blocks (interim ones included) or body pass the ceilings of Http3ResponseReader resets its stream
// and fails its request; the connection carries on.
class Http3App final : public QuicApplication, private Http3ResponseSink {
 public:
  explicit Http3App(QuicConn& conn);
  ~Http3App() override;

  // Sends `req` on `conn` (whose application is an Http3App) and reads the whole response. Runs
  // on the connection's executor (QuicConn::Run). The end of ctx resets the request's stream only.
  static asio::awaitable<Result<Http3Response>> RoundTrip(async::Context ctx, QuicConnPtr conn,
                                                          Http3Request req);

  int OnStreamData(int64_t id, std::span<const uint8_t> data, bool fin) override;
  int OnAckedStreamData(int64_t id, uint64_t n) override;
  int OnStreamClose(int64_t id, bool has_app_code, uint64_t app_code) override;
  int OnStreamReset(int64_t id, uint64_t app_code) override;
  int OnStopSending(int64_t id, uint64_t app_code) override;
  int OnExtendMaxStreamData(int64_t id) override;
  void OnStreamsAvailable() override;
  void OnHandshakeCompleted() override;
  Error OnEarlyDataRejected() override;
  size_t NextWrite(int64_t* id, bool* fin, std::span<ngtcp2_vec> vec) override;
  void WriteConsumed(int64_t id, size_t n, bool fin_sent) override;
  void WriteBlocked(int64_t id) override;
  void OnConnectionClosed(const Error& err) override;
  bool Busy() const override { return active_ > 0; }

  struct Pending;

 private:
  // Creates the nghttp3 connection and binds its control and QPACK streams, once the peer's
  // stream limits are known.
  Error Setup();
  // Puts waiting requests on streams; posted, since it may be asked for inside ngtcp2's callbacks.
  void SchedulePump();
  void Pump();
  Error Submit(const std::shared_ptr<Pending>& p);
  void Finish(const std::shared_ptr<Pending>& p, Error err);
  std::shared_ptr<Pending> Find(int64_t id);
  void Fail(Error err);

  // Http3ResponseSink.
  void ExtendStreamWindow(int64_t id, size_t n) override;
  void FailStream(int64_t id, uint64_t app_code, const Error& err) override;

  static Http3App* Self(void* user);
  static int OnH3EndStream(nghttp3_conn*, int64_t id, void* user, void* stream_user);
  static int OnH3StreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* user, void* stream_user);
  static int OnH3Reset(nghttp3_conn*, int64_t id, uint64_t code, void* user, void* stream_user);
  static int OnH3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void* stream_user);

  QuicConn& conn_;
  nghttp3_conn* h3_ = nullptr;
  std::map<int64_t, std::shared_ptr<Pending>> requests_;
  std::vector<std::shared_ptr<Pending>> waiting_;  // not yet on a stream
  size_t active_ = 0;                              // requests not yet finished
  bool pump_scheduled_ = false;
};

// The HTTP/3 round-tripper for one server: one connection, dialed on demand (once for all callers
// that need it at the same time) and replaced when it has ended. Thread-safe.
class Http3RoundTripper {
 public:
  using DialFunc = std::function<asio::awaitable<Result<QuicConnPtr>>(async::Context ctx)>;
  // The error of a round trip that may only use an existing connection and found none.
  static const Error& ErrNoCachedConn();

  explicit Http3RoundTripper(DialFunc dial) : dial_(std::move(dial)) {}
  ~Http3RoundTripper();

  asio::awaitable<Result<Http3Response>> RoundTrip(async::Context ctx, Http3Request req,
                                                   bool only_cached_conn);
  // Closes the connection when it carries no request.
  void CloseIdleConnections();
  // Closes the connection (H3_NO_ERROR); requests in flight end with its error.
  Error Close();
  // The connection in use, if any (for tests and benchmarks).
  QuicConnPtr Connection() const;

 private:
  asio::awaitable<Result<QuicConnPtr>> GetConn(async::Context ctx, bool only_cached);

  DialFunc dial_;
  async::OneCreator<QuicConnPtr> conn_{[](const QuicConnPtr& c) { return !c->IsClosed(); }};
};

// HTTP/3's error code for a clean close.
inline constexpr uint64_t kH3NoError = 0x100;

}  // namespace ombrix::net
