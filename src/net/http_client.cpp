/*
 * Runs HTTP requests to one address over a pool of HTTP/2 sessions and a stack of timestamped idle
 * HTTP/1.1 connections, all guarded by mu_, together with a flag recording that a dial ended
 * without h2. RoundTrip joins the caller's context with the deadline and calls RoundTripOnce. That
 * method tries, in order: a usable session; a shared opening through opening_ while HTTP/2 is
 * still possible; the newest idle connection, run on its own executor; and last a fresh dial. A
 * failure that surely never reached the server is tried once more. Client::Do adds its own timeout
 * and reports it as a distinct error.
 */
#include "net/http_client.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/http1_io.h"
#include "net/io_guard.h"
#include "net/tls_stream.h"

namespace ombrix::net::http {

using Clock = std::chrono::steady_clock;

namespace {

// A plain TCP connection as a shared stream; it keeps the connection alive.
std::shared_ptr<Stream> StreamOf(const ConnPtr& conn) {
  // The aliasing constructor shares ownership of conn while pointing at its stream, so the stream
  // stays valid as long as any copy lives.
  return std::shared_ptr<Stream>(conn, &conn->Stream());
}

void CloseInBackground(std::shared_ptr<Stream> s) {
  auto ex = s->get_executor();
  // Close is posted to the stream's executor, so it runs on the stream's thread and not inside
  // callers that hold mu_.
  asio::post(ex, [s = std::move(s)] { s->Close(); });
}

}  // namespace

const Error& ErrClientTimeout() {
  static const Error kE =
      Error::FromCode(std::make_error_code(std::errc::timed_out),
                      "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  return kE;
}

struct Transport::IdleConn {
  std::shared_ptr<Stream> conn;
  Clock::time_point since;
};

struct Transport::Dialed {
  std::shared_ptr<Stream> conn;  // HTTP/1.1
  std::shared_ptr<Http2Session> session;
};

Transport::Transport(TransportOptions opts)
    : opts_(std::move(opts)), scheme_(opts_.tls ? "https" : "http"), alive_(std::make_shared<bool>(true)) {}

Transport::~Transport() {
  // Nothing can take these any more; sessions finish what is in flight and then close.
  std::lock_guard lk(mu_);
  for (auto& s : sessions_) s->CloseWhenIdle();
  for (auto& c : idle_) CloseInBackground(std::move(c->conn));
}

Transport::Stats Transport::GetStats() const {
  return Stats{dials_.load(), handshakes_.load(), resumed_.load(), http2_.load()};
}

void Transport::NetworkChanged() {
  // Abandoning the opening makes its callback see its context done; it then closes whatever it
  // dialed on the old network.
  CloseIdleConnections();
  opening_.Abandon();
}

void Transport::CloseIdleConnections() {
  std::vector<std::shared_ptr<IdleConn>> idle;
  std::vector<std::shared_ptr<Http2Session>> sessions;
  {
    std::lock_guard lk(mu_);
    // The lists are swapped out under the lock and closed outside it.
    idle.swap(idle_);
    sessions.swap(sessions_);
  }
  for (auto& c : idle) CloseInBackground(std::move(c->conn));
  for (auto& s : sessions) s->CloseWhenIdle();
}

std::shared_ptr<Http2Session> Transport::UsableSession() {
  // The caller holds mu_.
  for (const auto& s : sessions_) {
    if (s->Usable()) return s;
  }
  return nullptr;
}

void Transport::AddSession(const std::shared_ptr<Http2Session>& s) {
  std::lock_guard lk(mu_);
  sessions_.push_back(s);
}

std::shared_ptr<Stream> Transport::TakeIdle() {
  std::lock_guard lk(mu_);
  const auto now = Clock::now();
  // The newest entry is taken first; any expired entry met on the way is closed and dropped, for
  // example one idle for 100s with a 90s idle_timeout.
  while (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    if (now - c->since < opts_.idle_timeout) return std::move(c->conn);
    CloseInBackground(std::move(c->conn));
  }
  return nullptr;
}

void Transport::PutIdle(std::shared_ptr<Stream> conn) {
  auto entry = std::make_shared<IdleConn>(IdleConn{conn, Clock::now()});
  {
    std::lock_guard lk(mu_);
    // When the pool is full, the oldest entry, at the front, is evicted to make room.
    if (idle_.size() >= opts_.max_idle_conns) {
      CloseInBackground(std::move(idle_.front()->conn));
      idle_.erase(idle_.begin());
    }
    idle_.push_back(entry);
  }
  // Closes the connection when it is still idle once its time is up. The timer lives on the
  // connection's thread.
  auto ex = conn->get_executor();
  // Weak pointers keep the timer from extending the lives of the Transport and the entry. If
  // TakeIdle or eviction has already removed the entry, the pointer search below fails and nothing
  // is closed.
  asio::post(ex, [ex, limit = opts_.idle_timeout, weak = std::weak_ptr<Transport>(weak_from_this()),
                  e = std::weak_ptr<IdleConn>(entry)] {
    auto timer = std::make_shared<asio::steady_timer>(ex, limit);
    timer->async_wait([timer, weak, e](std::error_code) {
      auto self = weak.lock();
      auto idle = e.lock();
      if (!self || !idle) return;
      std::lock_guard lk(self->mu_);
      auto it = std::find(self->idle_.begin(), self->idle_.end(), idle);
      if (it == self->idle_.end()) return;
      self->idle_.erase(it);
      CloseInBackground(std::move(idle->conn));
    });
  });
}

asio::awaitable<Result<Transport::Dialed>> Transport::Dial(async::Context ctx, Clock::time_point deadline) {
  // The derived context bounds only the TCP dial; cancel releases it right after.
  auto [dctx, cancel] = async::WithDeadline(ctx, deadline);
  auto tcp = co_await opts_.dialer->DialContext(dctx, "tcp", opts_.address);
  cancel();
  if (!tcp) co_return tcp.error();
  dials_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<Stream> stream;
  if (!opts_.tls) {
    // Over plain TCP, HTTP/2 is only started when cleartext_http2 is set, directly on the TCP
    // stream.
    if (!opts_.cleartext_http2) co_return Dialed{StreamOf(*tcp), nullptr};
    stream = StreamOf(*tcp);
  } else {
    auto tls = TlsStream::New(*tcp, opts_.tls, opts_.address);
    if (!tls) {
      (*tcp)->Close();
      co_return tls.error();
    }
    if (Error err =
            co_await (*tls)->Handshake(ctx, std::max(deadline - Clock::now(), Clock::duration::zero()))) {
      co_return err;
    }
    handshakes_.fetch_add(1, std::memory_order_relaxed);
    if ((*tls)->Resumed()) resumed_.fetch_add(1, std::memory_order_relaxed);
    stream = std::move(*tls);
    // Any ALPN result other than h2, including none, means HTTP/1.1.
    if (static_cast<TlsStream&>(*stream).NegotiatedProtocol() != "h2")
      co_return Dialed{std::move(stream), nullptr};
  }

  Http2Session::Options so;
  so.ping_after = opts_.read_idle_timeout;
  so.ping_timeout = opts_.ping_timeout;
  so.idle_close = opts_.idle_timeout;
  so.max_body_bytes = opts_.limits.max_body_bytes;
  so.max_header_bytes = opts_.limits.max_header_bytes;
  std::weak_ptr<Transport> weak = weak_from_this();
  // The end callback needs its own session, which exists only after Start returns, so it reads a
  // shared weak_ptr that is filled in below.
  std::shared_ptr<std::weak_ptr<Http2Session>> me = std::make_shared<std::weak_ptr<Http2Session>>();
  auto session = Http2Session::Start(std::move(stream), so, [weak, me] {
    // The session ended: it leaves the pool.
    auto self = weak.lock();
    auto s = me->lock();
    if (!self || !s) return;
    std::lock_guard lk(self->mu_);
    std::erase(self->sessions_, s);
  });
  if (!session) co_return session.error();
  *me = *session;
  http2_.fetch_add(1, std::memory_order_relaxed);
  co_return Dialed{nullptr, std::move(*session)};
}

asio::awaitable<Result<Response>> Transport::OverHttp1(std::shared_ptr<Stream> conn, async::Context ctx,
                                                       const Request& req, Clock::time_point deadline,
                                                       bool pooled, bool& retry) {
  Result<Response> r = Error::New("http: no response");
  {
    // The end of ctx cancels the stream like the deadline does.
    CancelGuard guard(ctx, conn->get_executor(), [conn] { conn->Cancel(); });
    r = co_await http::RoundTrip(*conn, req, deadline, opts_.limits);
  }
  // The connection goes back to the pool only when the response allows keep-alive and the caller
  // is still waiting; otherwise it is closed.
  if (r && r->keep_alive && !ctx.Done()) {
    PutIdle(std::move(conn));
  } else {
    conn->Close();
  }
  // A done context takes precedence over the outcome, even a successful one.
  if (ctx.Done()) co_return ctx.Err();
  // A kept connection that the server closed while it was idle: the request never reached it.
  if (!r && pooled && r.error().Is(ErrNoMessage()) && !r.error().IsTimeout()) retry = true;
  co_return r;
}

asio::awaitable<Result<Response>> Transport::RoundTripOnce(async::Context ctx, const Request& req,
                                                           Clock::time_point deadline, bool& retry) {
  retry = false;
  for (;;) {
    std::shared_ptr<Http2Session> session;
    bool may_be_http2 = false;
    {
      std::lock_guard lk(mu_);
      session = UsableSession();
      // Decided under the lock: HTTP/2 is possible only with TLS or cleartext HTTP/2, and only
      // while no dial has shown the server to be HTTP/1.1-only.
      may_be_http2 = !session && (opts_.tls || opts_.cleartext_http2) && !http1_only_;
    }
    if (session) {
      auto r = co_await session->RoundTrip(ctx, req, scheme_);
      // The session reports that it did not process the request, so a second attempt cannot repeat
      // it.
      if (!r && r.error().Is(ErrUnprocessed())) retry = true;
      co_return r;
    }
    if (may_be_http2) {
      bool opened = false;
      std::shared_ptr<Http2Session> fresh;
      std::shared_ptr<Stream> http1;
      // The callback's own result is a null session. What it made reaches this caller through
      // fresh and http1, captured by reference, and only the caller whose callback ran reads them.
      auto got = co_await opening_.Get(
          ctx, [&](async::Context c) -> asio::awaitable<Result<std::shared_ptr<Http2Session>>> {
            opened = true;
            auto dialed = co_await Dial(c, deadline);
            if (!dialed) co_return dialed.error();
            if (c.Done()) {
              // Abandoned (NetworkChanged): made on a network the machine has left.
              if (dialed->session) dialed->session->Close();
              if (dialed->conn) dialed->conn->Close();
              co_return c.Err();
            }
            if (dialed->session) {
              AddSession(dialed->session);
              fresh = std::move(dialed->session);
            } else {
              std::lock_guard lk(mu_);
              http1_only_ = true;
              http1 = std::move(dialed->conn);
            }
            co_return std::shared_ptr<Http2Session>();
          });
      if (!opened) {
        if (ctx.Done()) co_return ctx.Err();
        continue;  // a session now, or HTTP/1.1 and a connection of our own
      }
      // Our opening was abandoned, not our request: it goes on a connection opened anew.
      if (!got.value && !ctx.Done() && got.value.error().Is(async::Canceled())) continue;
      if (!got.value) co_return got.value.error();
      if (fresh) co_return co_await fresh->RoundTrip(ctx, req, scheme_);
      // pooled is false because the connection is fresh, so a missing response here is not
      // retried.
      co_return co_await OverHttp1(std::move(http1), ctx, req, deadline, false, retry);
    }
    // An idle HTTP/1.1 connection first, the newest one, on the thread it belongs to.
    if (auto idle = TakeIdle()) {
      auto ex = idle->get_executor();
      // The connection's I/O belongs to its executor: the request runs inline when we are already
      // there; otherwise it is spawned there and awaited.
      if (ex == co_await asio::this_coro::executor) {
        co_return co_await OverHttp1(std::move(idle), ctx, req, deadline, true, retry);
      }
      auto r = co_await asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<std::optional<Result<Response>>> {
            co_return co_await OverHttp1(std::move(idle), ctx, req, deadline, true, retry);
          },
          asio::use_awaitable);
      co_return std::move(*r);
    }
    // A server may still negotiate h2 on this dial; if so, the session joins the pool and carries
    // the request.
    auto dialed = co_await Dial(ctx, deadline);
    if (!dialed) co_return dialed.error();
    if (dialed->session) {
      AddSession(dialed->session);
      co_return co_await dialed->session->RoundTrip(ctx, req, scheme_);
    }
    co_return co_await OverHttp1(std::move(dialed->conn), ctx, req, deadline, false, retry);
  }
}

asio::awaitable<Result<Response>> Transport::RoundTrip(async::Context ctx, Request req,
                                                       Clock::time_point deadline) {
  // One context carries both ends: the caller's and the deadline.
  auto [rctx, cancel] = async::WithDeadline(ctx, deadline);
  bool retry = false;
  auto r = co_await RoundTripOnce(rctx, req, deadline, retry);
  // Once more on another connection, when the request surely did not reach the server.
  if (retry && !rctx.Done()) r = co_await RoundTripOnce(rctx, req, deadline, retry);
  // Releases the derived context once both attempts are over.
  cancel();
  co_return r;
}

asio::awaitable<Result<Response>> Client::Do(async::Context ctx, Request req) {
  // The deadline is fixed once, so a retry only gets what is left: with a 30s timeout and a first
  // attempt of 10s, the second has 20s.
  const auto deadline = Clock::now() + timeout_;
  auto r = co_await transport_->RoundTrip(ctx, std::move(req), deadline);
  // Our own limit, not the caller's, ended it: a time-out of its own kind, which must not pass for
  // the caller's deadline.
  if (!r && !ctx.Done() && Clock::now() >= deadline && r.error().IsTimeout()) co_return ErrClientTimeout();
  co_return r;
}

}  // namespace ombrix::net::http
