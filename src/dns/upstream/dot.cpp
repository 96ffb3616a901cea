#include "dns/upstream/dot.h"

#include <algorithm>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/wait.h"
#include "common/strings.h"
#include "dns/upstream/tls_settings.h"
#include "net/deadline.h"
#include "net/dns_exchange.h"
#include "net/sign_of_life.h"
#include "net/tls_stream.h"

namespace ombrix::dns {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

const Error& ErrConnectionClosed() {
  static const Error kE = Error::New("dns: connection closed");
  return kE;
}

// One exchange on a connection of its own, on the connection's executor; the connection is closed
// afterwards (disable-reuse).
asio::awaitable<net::ExchangeResult> ExchangeAlone(std::shared_ptr<net::TlsStream> conn, ConstMsgPtr query,
                                                   std::chrono::milliseconds timeout) {
  net::ExchangeResult r = co_await net::Exchange(*conn, *query, timeout);
  conn->Close();
  co_return r;
}

}  // namespace

// One TLS connection that carries many queries at once. Everything but the in-flight count and
// the retired mark (the owner's, under its lock) belongs to the connection's executor. A reader
// runs for as long as the connection is open and hands each answer to the query with its ID, so a
// connection that the server closes while idle is noticed at once rather than by the next query.
class DoTConnection : public std::enable_shared_from_this<DoTConnection> {
 public:
  struct Attempt {
    net::ExchangeResult r;
    // The connection failed under the query after it had answered others: worth another try.
    bool retry = false;
  };

  DoTConnection(std::weak_ptr<DoTClient> owner, asio::any_io_executor ex)
      : owner_(std::move(owner)), ex_(std::move(ex)) {}

  const asio::any_io_executor& Executor() const { return ex_; }

  // On the executor: the outcome of opening the connection; wakes the queries that waited for it.
  void Opened(Result<std::shared_ptr<net::TlsStream>> stream) {
    if (!stream) {
      open_err_ = stream.error();
      closed_ = true;
      if (auto owner = owner_.lock()) owner->Forget(this);
    } else {
      stream_ = std::move(*stream);
      asio::co_spawn(ex_, ReadLoop(shared_from_this()), asio::detached);
    }
    ready_.Fire();
  }

  // On the executor: sends `query` under an ID of its own on this connection and waits for the
  // answer with that ID, at most `timeout`.
  asio::awaitable<Attempt> Exchange(const dnsmsg::Message& query, std::chrono::milliseconds timeout) {
    if (!ready_.Fired()) co_await ready_.async_wait(kAsTuple);
    if (open_err_) co_return Attempt{{nullptr, open_err_}, false};
    if (closed_) co_return Attempt{{nullptr, fail_err_}, answered_ > 0};
    std::string wire;
    if (Error err = net::detail::PackWithPrefix(query, wire)) co_return Attempt{{nullptr, err}, false};
    Pending p(ex_, query, NewWireId());
    wire[2] = static_cast<char>(p.wire_id >> 8);
    wire[3] = static_cast<char>(p.wire_id);
    pending_.emplace(p.wire_id, &p);
    // Declared after `p`, so it is gone before `p` is.
    net::detail::Deadline deadline(ex_, std::chrono::steady_clock::now() + timeout,
                                   [this, &p] { TimedOut(p); });
    net::IoResult w = co_await stream_->Write(asio::buffer(wire));
    p.written = true;
    if (w.ec && !p.done) Fail(Error::FromCode(w.ec));
    if (!w.ec && !closed_ && (!silence_ || !silence_->Pending())) {
      // A path that went away (the network changed under us) leaves what we wrote unacknowledged:
      // the queries on it go again on another connection long before their time limit.
      silence_ = std::make_unique<net::SilenceWatch>(stream_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->Fail(net::ErrNoSignOfLife());
      });
    }
    if (!p.done) co_await p.wake.async_wait(kAsTuple);
    co_return Attempt{std::move(p.result), p.retry};
  }

  // On the executor: every query in flight fails with `why`, and the connection is closed.
  void Fail(Error why) {
    if (closed_) return;
    closed_ = true;
    fail_err_ = why;
    if (auto owner = owner_.lock()) owner->Forget(this);
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending) Complete(*p, {nullptr, why}, answered_ > 0);
    if (stream_) stream_->Close();
  }

  // From any thread.
  void FailSoon(Error why) {
    asio::post(ex_, [self = shared_from_this(), why = std::move(why)] { self->Fail(why); });
  }

 private:
  friend class DoTClient;

  struct Pending {
    Pending(const asio::any_io_executor& ex, const dnsmsg::Message& q, uint16_t id)
        : query(&q), wire_id(id), wake(ex, asio::steady_timer::time_point::max()) {}
    const dnsmsg::Message* query;
    uint16_t wire_id;
    asio::steady_timer wake;  // never expires by itself: cancelled when the query is done
    bool written = false;
    bool done = false;
    bool retry = false;
    net::ExchangeResult result;
  };

  // Random like every upstream ID, and unique among those this connection still waits for.
  uint16_t NewWireId() const {
    for (;;) {
      const uint16_t id = net::NewMessageId();
      if (!pending_.contains(id) && std::find(abandoned_.begin(), abandoned_.end(), id) == abandoned_.end()) {
        return id;
      }
    }
  }

  static void Complete(Pending& p, net::ExchangeResult r, bool retry) {
    p.result = std::move(r);
    p.retry = retry;
    p.done = true;
    p.wake.cancel();
  }

  void TimedOut(Pending& p) {
    if (p.done) return;
    pending_.erase(p.wire_id);
    Complete(p, {nullptr, net::ErrTimeout()}, answered_ > 0);
    if (!p.written) {
      // The server takes nothing more from us: nobody gets through here any more.
      Fail(net::ErrTimeout());
      return;
    }
    // A server that is slow for one query is likely slow for the next: no new ones come here, and
    // a late answer to this one is passed over rather than taken for a forgery.
    abandoned_.push_back(p.wire_id);
    if (auto owner = owner_.lock()) owner->Retire(shared_from_this());
  }

  // `self` keeps the connection alive while it reads.
  asio::awaitable<void> ReadLoop(std::shared_ptr<DoTConnection> /*self*/) {
    std::string body;
    std::error_code ec;
    for (;;) {
      unsigned char prefix[2];
      net::IoResult l = co_await net::ReadFull(*stream_, asio::buffer(prefix));
      if (l.ec) {
        ec = l.ec;
        break;
      }
      body.resize(static_cast<size_t>(prefix[0]) << 8 | prefix[1]);
      net::IoResult b = co_await net::ReadFull(*stream_, asio::buffer(body));
      if (b.ec) {
        ec = b.ec;
        break;
      }
      if (closed_) co_return;
      const auto header = dnsmsg::ParseHeader(body);
      if (!header) {
        Fail(net::ErrShortRead());
        co_return;
      }
      auto it = pending_.find(header->id);
      if (it == pending_.end()) {
        auto late = std::find(abandoned_.begin(), abandoned_.end(), header->id);
        if (late != abandoned_.end()) {
          abandoned_.erase(late);
          continue;
        }
        // An answer to nothing we asked: the stream cannot be trusted to pair the others either.
        Fail(net::ErrIdMismatch());
        co_return;
      }
      Pending& p = *it->second;
      pending_.erase(it);
      bool skip = false;
      net::ExchangeResult r = net::detail::ReadReply(body, *p.query, p.wire_id, false, skip);
      if (!r.err) ++answered_;
      Complete(p, std::move(r), false);
    }
    if (!closed_) Fail(Error::FromCode(ec));
  }

  std::weak_ptr<DoTClient> owner_;
  asio::any_io_executor ex_;
  async::Event ready_;  // fired once the connection is open or failed to open
  Error open_err_;
  Error fail_err_;
  std::shared_ptr<net::TlsStream> stream_;
  std::unique_ptr<net::SilenceWatch> silence_;  // armed by a write while none is waiting
  bool closed_ = false;
  int answered_ = 0;
  std::unordered_map<uint16_t, Pending*> pending_;
  std::vector<uint16_t> abandoned_;  // timed out: their late answers are dropped

  // The owner's, under its lock.
  int in_flight_ = 0;
  bool retired_ = false;
};

DoTClient::DoTClient(std::string host, std::string port, net::DialerPtr dialer, bool skip_cert_verify,
                     std::string name_cert_verify, bool disable_reuse)
    : host_(std::move(host)),
      port_(std::move(port)),
      address_(JoinHostPort(host_, port_)),
      dialer_(std::move(dialer)),
      skip_cert_verify_(skip_cert_verify),
      name_cert_verify_(std::move(name_cert_verify)),
      disable_reuse_(disable_reuse) {
  // One configuration serves every connection: no ALPN, the library's minimum version.
  tls_config_ = *UpstreamTlsConfig({.server_name = host_,
                                    .cert = {skip_cert_verify_, name_cert_verify_},
                                    .sessions = std::make_shared<tls::SessionCache>(1)});
}

DoTClient::~DoTClient() {
  // No query runs any more (each holds the client); the readers are closed on their threads.
  std::lock_guard lk(access_);
  for (auto& c : connections_) c->FailSoon(ErrConnectionClosed());
  connections_.clear();
}

std::string DoTClient::Address() const {
  return "tls://" + address_;
}

DoTClient::Stats DoTClient::GetStats() const {
  return Stats{dials_.load(), handshakes_.load(), resumed_.load(), retried_.load()};
}

size_t DoTClient::Open() const {
  std::lock_guard lk(access_);
  return connections_.size();
}

std::vector<std::shared_ptr<DoTConnection>> DoTClient::Connections() const {
  std::lock_guard lk(access_);
  return connections_;
}

void DoTClient::ResetConnection() {
  if (disable_reuse_) return;
  std::vector<ConnPtr> idle;
  {
    std::lock_guard lk(access_);
    for (auto& c : connections_) {
      c->retired_ = true;
      if (c->in_flight_ == 0) idle.push_back(c);
    }
    connections_.clear();
  }
  for (auto& c : idle) c->FailSoon(ErrConnectionClosed());
}

size_t DoTClient::CloseIdleConnections() {
  std::vector<ConnPtr> idle;
  {
    std::lock_guard lk(access_);
    std::erase_if(connections_, [&](const ConnPtr& c) {
      if (c->in_flight_ != 0) return false;
      c->retired_ = true;
      idle.push_back(c);
      return true;
    });
  }
  for (auto& c : idle) c->FailSoon(ErrConnectionClosed());
  return idle.size();
}

void DoTClient::Replace(const ConnPtr& conn, Error why) {
  Forget(conn.get());
  conn->FailSoon(std::move(why));
}

DoTClient::ConnPtr DoTClient::Pick(const asio::any_io_executor& here, bool& dial) {
  dial = false;
  std::lock_guard lk(access_);
  ConnPtr best, local;
  for (const auto& c : connections_) {
    if (!best || c->in_flight_ < best->in_flight_) best = c;
    if (c->Executor() == here && (!local || c->in_flight_ < local->in_flight_)) local = c;
  }
  // A connection on this thread spares the query two hops between threads.
  ConnPtr chosen;
  if (local && local->in_flight_ < kBusyThreshold) {
    chosen = local;
  } else if (best && best->in_flight_ < kBusyThreshold) {
    chosen = best;
  } else if (connections_.size() < kMaxConnections) {
    chosen = std::make_shared<DoTConnection>(weak_from_this(), here);
    connections_.push_back(chosen);
    dial = true;
  } else {
    chosen = best;
  }
  ++chosen->in_flight_;
  return chosen;
}

void DoTClient::Release(const ConnPtr& conn) {
  bool close = false;
  {
    std::lock_guard lk(access_);
    close = --conn->in_flight_ == 0 && conn->retired_;
  }
  if (close) conn->Fail(ErrConnectionClosed());
}

void DoTClient::Retire(const ConnPtr& conn) {
  bool close = false;
  {
    std::lock_guard lk(access_);
    std::erase(connections_, conn);
    conn->retired_ = true;
    close = conn->in_flight_ == 0;
  }
  if (close) conn->FailSoon(ErrConnectionClosed());
}

void DoTClient::Forget(DoTConnection* conn) {
  std::lock_guard lk(access_);
  std::erase_if(connections_, [conn](const ConnPtr& c) { return c.get() == conn; });
  // Still counted in flight by its queries; nothing new is sent on it.
  conn->retired_ = true;
}

asio::awaitable<Result<std::shared_ptr<net::TlsStream>>> DoTClient::DialContext(
    const async::Context& ctx, const async::Context& handshake_ctx) {
  auto tcp = co_await dialer_->DialContext(ctx, "tcp", address_);
  if (!tcp) co_return tcp.error();
  dials_.fetch_add(1, std::memory_order_relaxed);
  auto tls = net::TlsStream::New(*tcp, tls_config_, address_);
  if (!tls) {
    (*tcp)->Close();
    co_return tls.error();
  }
  // The exchange limit bounds the handshake as well as its context, for a caller that has no
  // deadline of its own and a server that stalls.
  if (Error err = co_await (*tls)->Handshake(handshake_ctx, timeout_)) co_return err;
  handshakes_.fetch_add(1, std::memory_order_relaxed);
  if ((*tls)->Resumed()) resumed_.fetch_add(1, std::memory_order_relaxed);
  co_return std::shared_ptr<net::TlsStream>(std::move(*tls));
}

// The exchange runs in a task of its own that outlives a caller who gives up, so that the
// connection keeps its count right and is not torn down under the other queries on it.
asio::awaitable<MsgResult> DoTClient::ExchangeContext(async::Context ctx, ConstMsgPtr query) {
  if (ctx.Done()) co_return MsgResult{nullptr, ctx.Err()};
  async::OneShot<MsgResult> slot;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, Run(shared_from_this(), ctx, std::move(query), slot), asio::detached);
  co_await async::WaitOrDone(slot, ctx, ex);
  if (auto r = slot.TryReceive()) co_return std::move(*r);
  co_return MsgResult{nullptr, ctx.Err()};
}

asio::awaitable<void> DoTClient::Run(std::shared_ptr<DoTClient> self, async::Context ctx, ConstMsgPtr query,
                                     async::OneShot<MsgResult> slot) {
  slot.Send(co_await RunOnce(std::move(self), std::move(ctx), std::move(query)));
}

asio::awaitable<MsgResult> DoTClient::RunOnce(std::shared_ptr<DoTClient> self, async::Context ctx,
                                              ConstMsgPtr query) {
  auto here = co_await asio::this_coro::executor;
  if (self->disable_reuse_) {
    if (ctx.Done()) co_return MsgResult{nullptr, ctx.Err()};
    auto conn = co_await self->DialContext(ctx, ctx);
    if (!conn) co_return MsgResult{nullptr, conn.error()};
    // The connection was made on this thread.
    net::ExchangeResult r = co_await ExchangeAlone(std::move(*conn), std::move(query), self->timeout_);
    co_return MsgResult{std::move(r.msg), std::move(r.err)};
  }
  auto exchange_on = [](std::shared_ptr<DoTClient> self, ConnPtr conn,
                        ConstMsgPtr query) -> asio::awaitable<DoTConnection::Attempt> {
    DoTConnection::Attempt a = co_await conn->Exchange(*query, self->timeout_);
    self->Release(conn);
    co_return a;
  };
  for (int attempt = 0;; ++attempt) {
    if (ctx.Done()) co_return MsgResult{nullptr, ctx.Err()};
    bool dial = false;
    ConnPtr conn = self->Pick(here, dial);
    if (dial) {
      // The queries that join this connection while it opens wait for it too: no one caller's
      // context may end it. The exchange limit bounds the connect, and the handshake after it.
      auto [dial_ctx, cancel] = async::WithTimeout(async::Context::Background(), self->timeout_);
      auto stream = co_await self->DialContext(dial_ctx, async::Context::Background());
      cancel();
      conn->Opened(std::move(stream));
    }
    DoTConnection::Attempt a;
    if (conn->Executor() == here) {
      a = co_await exchange_on(self, conn, query);
    } else {
      a = co_await asio::co_spawn(conn->Executor(), exchange_on(self, conn, query), asio::use_awaitable);
    }
    if (!a.r.err || !a.retry || attempt > 0) co_return MsgResult{std::move(a.r.msg), std::move(a.r.err)};
    self->retried_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::shared_ptr<DoTClient> NewDoTClient(const std::string& addr, const ResolverHandle& resolver,
                                        const std::map<std::string, std::string>& params) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) host = addr;
  auto cert = CertSettings::FromParams(params);
  const auto reuse = params.find(std::string(kDisableReuseParam.name));
  return std::make_shared<DoTClient>(std::move(host), std::move(port), NewDnsDialer(resolver),
                                     cert.skip_cert_verify, std::move(cert.name_cert_verify),
                                     reuse != params.end() && reuse->second == "true");
}

}  // namespace ombrix::dns
