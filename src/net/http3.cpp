/*
 * Binds an nghttp3 client to a QuicConn and runs requests on it. Http3App::RoundTrip puts a
 * Pending request in waiting_. Once the handshake is done or early data was sent, Pump sets up the
 * control and QPACK streams, opens a bidirectional stream per request, submits its headers and
 * moves it to requests_. The QUIC connection's stream callbacks feed nghttp3, and nghttp3's
 * callbacks end each request through Finish, which wakes the waiting coroutine by cancelling its
 * timer. Http3RoundTripper keeps one connection, dials it on demand and runs each round trip on
 * it.
 */
#include "net/http3.h"

#include <algorithm>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/http1.h"

namespace ombrix::net {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// NextWrite passes ngtcp2_vec entries to nghttp3 as nghttp3_vec through a cast, which needs the
// two layouts to match.
static_assert(sizeof(nghttp3_vec) == sizeof(ngtcp2_vec) &&
              offsetof(nghttp3_vec, base) == offsetof(ngtcp2_vec, base) &&
              offsetof(nghttp3_vec, len) == offsetof(ngtcp2_vec, len));

nghttp3_nv Nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP3_NV_FLAG_NONE};
}

Error H3Error(std::string_view what, int rv) {
  return QuicError(QuicErrc::kTransportError, fmt::format("http3: {}: {}", what, nghttp3_strerror(rv)));
}

}  // namespace

// One request from RoundTrip to its result, shared between the waiting coroutine, waiting_ or
// requests_, and the cancellation handler, which holds it only weakly.
struct Http3App::Pending {
  // The signal timer never expires on its own; Finish cancels it to wake the waiter.
  explicit Pending(const asio::any_io_executor& ex) : signal(ex, asio::steady_timer::time_point::max()) {}
  Http3Request req;
  int64_t id = -1;
  Http3ResponseReader reader;  // nghttp3's user data of the request's stream
  Http3Response resp;
  bool done = false;
  Error err;
  asio::steady_timer signal;
};

Http3App::Http3App(QuicConn& conn) : conn_(conn) {}

Http3App::~Http3App() {
  if (h3_) nghttp3_conn_del(h3_);
}

Error Http3App::Setup() {
  // Sets up once: later calls return while h3_ exists, and OnEarlyDataRejected clears it so that
  // the next Pump builds it again.
  if (h3_) return {};
  nghttp3_callbacks cb{};
  SetResponseCallbacks(cb);
  cb.end_stream = OnH3EndStream;
  cb.stream_close = OnH3StreamClose;
  cb.reset_stream = OnH3Reset;
  cb.stop_sending = OnH3StopSending;
  nghttp3_settings settings;
  ClientSettings(settings);
  // The callbacks see the connection as its sink.
  Http3ResponseSink* sink = this;
  if (int rv = nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), sink); rv != 0) {
    return H3Error("new connection", rv);
  }
  // The control stream and the two QPACK streams: the peer must allow three.
  int64_t ids[3];
  // Opening fails when the peer has granted fewer than three unidirectional streams, and Pump then
  // closes the connection.
  for (auto& id : ids) {
    if (int rv = ngtcp2_conn_open_uni_stream(conn_.Raw(), &id, nullptr); rv != 0) {
      return Error::New(std::string("http3: the server allows too few unidirectional streams: ") +
                        ngtcp2_strerror(rv));
    }
  }
  if (int rv = nghttp3_conn_bind_control_stream(h3_, ids[0]); rv != 0) return H3Error("control stream", rv);
  if (int rv = nghttp3_conn_bind_qpack_streams(h3_, ids[1], ids[2]); rv != 0)
    return H3Error("qpack streams", rv);
  return {};
}

asio::awaitable<Result<Http3Response>> Http3App::RoundTrip(async::Context ctx, QuicConnPtr conn,
                                                           Http3Request req) {
  auto& app = static_cast<Http3App&>(conn->App());
  auto p = std::make_shared<Pending>(conn->get_executor());
  p->req = std::move(req);
  std::weak_ptr<Pending> weak = p;
  // The cancellation handler runs on the connection's executor: it resets the stream when one is
  // open and finishes the request with ctx's error. It does nothing once the request is finished
  // or gone.
  auto reg = ctx.OnDone([weak, ctx, conn] {
    asio::post(conn->get_executor(), [weak, ctx, conn] {
      auto p = weak.lock();
      if (!p || p->done) return;
      if (p->id >= 0) conn->ShutdownStream(p->id, NGHTTP3_H3_REQUEST_CANCELLED);
      static_cast<Http3App&>(conn->App()).Finish(p, ctx.Err());
    });
  });
  // A closed connection or an ended context fails the request before it is queued.
  if (conn->IsClosed()) co_return conn->Err();
  if (ctx.Done()) co_return ctx.Err();
  app.waiting_.push_back(p);
  ++app.active_;
  app.Pump();
  while (!p->done) co_await p->signal.async_wait(kAsTuple);
  if (p->err) co_return p->err;
  co_return std::move(p->resp);
}

void Http3App::OnStreamsAvailable() {
  SchedulePump();
}

void Http3App::SchedulePump() {
  // At most one Pump is posted at a time, and the posted task holds the connection alive until it
  // runs.
  if (pump_scheduled_) return;
  pump_scheduled_ = true;
  asio::post(conn_.get_executor(), [conn = conn_.shared_from_this(), this] {
    pump_scheduled_ = false;
    if (!conn->IsClosed()) Pump();
  });
}

// Puts waiting requests on streams while set-up is possible and the peer grants streams.
void Http3App::Pump() {
  if (conn_.IsClosed() || waiting_.empty()) return;
  const QuicConnInfo& info = conn_.Info();
  // Before the handshake is done, and with no early data sent, requests stay queued;
  // OnHandshakeCompleted schedules the next try.
  if (!info.handshake_done && !info.early_data_sent) return;
  if (Error e = Setup()) {
    conn_.Close(NGHTTP3_H3_INTERNAL_ERROR, e.Text());
    return;
  }
  while (!waiting_.empty()) {
    auto p = waiting_.front();
    // Requests finished while queued, for example by cancellation, are dropped here.
    if (p->done) {
      waiting_.erase(waiting_.begin());
      continue;
    }
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_.Raw(), &id, nullptr);
    // When the peer grants no more streams, the request stays at the front and OnStreamsAvailable
    // pumps again later.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    waiting_.erase(waiting_.begin());
    if (rv != 0) {
      Finish(p, Error::New(std::string("http3: open stream: ") + ngtcp2_strerror(rv)));
      continue;
    }
    p->id = id;
    if (Error e = Submit(p)) {
      Finish(p, e);
      continue;
    }
    requests_[id] = p;
  }
  conn_.ScheduleWrite();
}

Error Http3App::Submit(const std::shared_ptr<Pending>& p) {
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                           kPath = ":path";
  std::vector<nghttp3_nv> nva = {Nv(kMethod, p->req.method), Nv(kScheme, p->req.scheme),
                                 Nv(kAuthority, p->req.authority), Nv(kPath, p->req.path)};
  // The fields point into p->req's strings, which live as long as the Pending.
  for (const auto& [k, v] : p->req.headers) nva.push_back(Nv(k, v));
  // No data reader: the request ends with its headers.
  if (int rv = nghttp3_conn_submit_request(h3_, p->id, nva.data(), nva.size(), nullptr, &p->reader);
      rv != 0) {
    return H3Error("submit request", rv);
  }
  return {};
}

void Http3App::OnHandshakeCompleted() {
  SchedulePump();
}

Error Http3App::OnEarlyDataRejected() {
  // The server dropped everything sent in 0-RTT, control streams included: start HTTP/3 afresh
  // and send every request again.
  if (h3_) nghttp3_conn_del(h3_);
  h3_ = nullptr;
  std::vector<std::shared_ptr<Pending>> again;
  // Finished requests are left out; the others lose their stream id and partial response and go
  // ahead of those still waiting.
  for (auto& [_, p] : requests_) {
    if (p->done) continue;
    p->id = -1;
    p->reader = Http3ResponseReader();
    again.push_back(p);
  }
  requests_.clear();
  waiting_.insert(waiting_.begin(), again.begin(), again.end());
  SchedulePump();
  return {};
}

std::shared_ptr<Http3App::Pending> Http3App::Find(int64_t id) {
  auto it = requests_.find(id);
  return it == requests_.end() ? nullptr : it->second;
}

void Http3App::Finish(const std::shared_ptr<Pending>& p, Error err) {
  // A request is finished once, by whatever reports first. Each finish takes one from active_, and
  // at zero the connection is told the app is idle: with two requests in flight, the first finish
  // leaves 1, the second leaves 0 and calls OnAppIdle.
  if (p->done) return;
  p->done = true;
  p->reader.Abandon();
  p->err = std::move(err);
  p->signal.cancel();
  if (--active_ == 0) conn_.OnAppIdle();
}

void Http3App::Fail(Error err) {
  // Both containers are emptied before any Finish, so nothing stays registered once the connection
  // has failed.
  auto reqs = std::move(requests_);
  auto waiting = std::move(waiting_);
  requests_.clear();
  waiting_.clear();
  for (auto& [_, p] : reqs) Finish(p, err);
  for (auto& p : waiting) Finish(p, err);
}

int Http3App::OnStreamData(int64_t id, std::span<const uint8_t> data, bool fin) {
  // Without an HTTP/3 connection, as after rejected early data, the bytes are dropped but still
  // credited, so the stream's flow-control window does not shrink.
  if (!h3_) {
    conn_.ExtendStreamWindow(id, data.size());
    return 0;
  }
  auto n = nghttp3_conn_read_stream(h3_, id, data.data(), data.size(), fin ? 1 : 0);
  // A negative result makes ngtcp2 fail the connection through the callback-failure code.
  if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Body bytes were credited as they were handed over (the recv_data callback); these are the
  // frames around them.
  conn_.ExtendStreamWindow(id, static_cast<size_t>(n));
  return 0;
}

int Http3App::OnAckedStreamData(int64_t id, uint64_t n) {
  if (h3_ && nghttp3_conn_add_ack_offset(h3_, id, n) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Http3App::OnStreamClose(int64_t id, bool has_app_code, uint64_t app_code) {
  // A close without an application code counts as no error.
  if (!has_app_code) app_code = NGHTTP3_H3_NO_ERROR;
  if (h3_) {
    int rv = nghttp3_conn_close_stream(h3_, id, app_code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // A request already finished by its end-of-stream callback is only removed, since Finish ignores
  // it.
  if (auto p = Find(id)) {
    requests_.erase(id);
    Finish(p, QuicError(QuicErrc::kStreamReset,
                        fmt::format("http3: stream {} closed with error 0x{:x}", id, app_code)));
  }
  return 0;
}

int Http3App::OnStreamReset(int64_t id, uint64_t app_code) {
  // Only the read side is shut down; the request stays in requests_ until its stream closes.
  if (h3_) nghttp3_conn_shutdown_stream_read(h3_, id);
  if (auto p = Find(id)) {
    Finish(p, QuicError(QuicErrc::kStreamReset,
                        fmt::format("http3: stream {} reset with error 0x{:x}", id, app_code)));
  }
  return 0;
}

int Http3App::OnStopSending(int64_t id, uint64_t) {
  if (h3_) nghttp3_conn_shutdown_stream_read(h3_, id);
  return 0;
}

int Http3App::OnExtendMaxStreamData(int64_t id) {
  if (h3_) nghttp3_conn_unblock_stream(h3_, id);
  // The stream got more credit: unblock it in nghttp3 and let the connection write again.
  conn_.ScheduleWrite();
  return 0;
}

size_t Http3App::NextWrite(int64_t* id, bool* fin, std::span<ngtcp2_vec> vec) {
  *id = -1;
  *fin = false;
  if (!h3_) return 0;
  int f = 0;
  auto n = nghttp3_conn_writev_stream(h3_, id, &f, reinterpret_cast<nghttp3_vec*>(vec.data()), vec.size());
  if (n < 0) {
    *id = -1;
    // A write error from nghttp3 closes the whole connection with the matching application error
    // code.
    conn_.Close(nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), "http3 write failed");
    return 0;
  }
  *fin = f != 0;
  return static_cast<size_t>(n);
}

void Http3App::WriteConsumed(int64_t id, size_t n, bool) {
  // An id of -1 means no stream data was written.
  if (h3_ && id >= 0) nghttp3_conn_add_write_offset(h3_, id, n);
}

void Http3App::WriteBlocked(int64_t id) {
  if (h3_ && id >= 0) nghttp3_conn_block_stream(h3_, id);
}

void Http3App::OnConnectionClosed(const Error& err) {
  Fail(err);
}

// nghttp3 callbacks.

void Http3App::ExtendStreamWindow(int64_t id, size_t n) {
  conn_.ExtendStreamWindow(id, n);
}

void Http3App::FailStream(int64_t id, uint64_t app_code, const Error& err) {
  conn_.ShutdownStream(id, app_code);
  if (auto p = Find(id)) Finish(p, err);
}

Http3App* Http3App::Self(void* user) {
  // The user pointer was passed as an Http3ResponseSink*, so it is cast back through that same
  // type to reach the Http3App.
  return static_cast<Http3App*>(static_cast<Http3ResponseSink*>(user));
}

int Http3App::OnH3EndStream(nghttp3_conn*, int64_t id, void* user, void*) {
  auto* app = Self(user);
  auto p = app->Find(id);
  if (!p || p->done) return 0;
  // The reader built the response as the data came in; Take yields it or the error found in it.
  auto resp = p->reader.Take();
  if (!resp) {
    app->Finish(p, resp.error());
    return 0;
  }
  p->resp = std::move(*resp);
  app->Finish(p, {});
  return 0;
}

int Http3App::OnH3StreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  auto* app = Self(user);
  if (auto p = app->Find(id)) {
    app->requests_.erase(id);
    app->Finish(p, QuicError(QuicErrc::kStreamReset,
                             fmt::format("http3: stream {} closed with error 0x{:x}", id, code)));
  }
  return 0;
}

int Http3App::OnH3Reset(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  auto* app = Self(user);
  if (auto p = app->Find(id)) {
    app->Finish(p, QuicError(QuicErrc::kStreamReset,
                             fmt::format("http3: stream {} reset with error 0x{:x}", id, code)));
  }
  return 0;
}

int Http3App::OnH3StopSending(nghttp3_conn*, int64_t, uint64_t, void*, void*) {
  return 0;
}

// The round-tripper.

const Error& Http3RoundTripper::ErrNoCachedConn() {
  static const Error kErr = Error::New("http3: no cached connection was available");
  return kErr;
}

Http3RoundTripper::~Http3RoundTripper() {
  Close();
}

asio::awaitable<Result<QuicConnPtr>> Http3RoundTripper::GetConn(async::Context ctx, bool only_cached) {
  // A connection that has ended is not at hand: the next request dials anew.
  if (only_cached) {
    if (auto conn = conn_.Current()) co_return conn;
    co_return ErrNoCachedConn();
  }
  co_return (co_await conn_.Get(ctx, dial_)).value;
}

asio::awaitable<Result<Http3Response>> Http3RoundTripper::RoundTrip(async::Context ctx, Http3Request req,
                                                                    bool only_cached_conn) {
  auto conn = co_await GetConn(ctx, only_cached_conn);
  if (!conn) co_return conn.error();
  co_return co_await (*conn)->Run(Http3App::RoundTrip(ctx, *conn, std::move(req)));
}

void Http3RoundTripper::CloseIdleConnections() {
  // Both this and Close drop the cached connection, so the next request dials afresh; this one
  // lets requests in flight finish, while Close uses CloseSoon.
  if (auto conn = conn_.Drop(nullptr)) conn->CloseWhenIdle(kH3NoError);
}

Error Http3RoundTripper::Close() {
  if (auto conn = conn_.Drop(nullptr)) conn->CloseSoon(kH3NoError);
  return {};
}

QuicConnPtr Http3RoundTripper::Connection() const {
  return conn_.Current();
}

}  // namespace ombrix::net
