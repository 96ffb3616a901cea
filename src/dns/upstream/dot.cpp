#include "dns/upstream/dot.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/wait.h"
#include "common/strings.h"
#include "net/dns_exchange.h"
#include "net/tls_stream.h"

namespace ombrix::dns {

namespace {

// Closing is posted to the connection's executor, the only thread that may touch it, so that the
// one who drops it is never delayed.
void CloseInBackground(std::shared_ptr<net::TlsStream> conn) {
  auto ex = conn->get_executor();
  asio::post(ex, [conn = std::move(conn)] { conn->Close(); });
}

// One exchange, on the connection's own executor. The connection is closed unless it succeeded
// and may be kept.
asio::awaitable<net::ExchangeResult> ExchangeOn(std::shared_ptr<net::TlsStream> conn, ConstMsgPtr query,
                                                std::chrono::milliseconds timeout, bool keep) {
  net::ExchangeResult r = co_await net::Exchange(*conn, *query, timeout);
  if (r.err || !keep) conn->Close();
  co_return r;
}

}  // namespace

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
  auto base = std::make_shared<tls::TlsConfig>();
  base->server_name = host_;
  base->insecure_skip_verify = skip_cert_verify_;
  base->session_cache = std::make_shared<tls::SessionCache>(1);
  tls_config_ = *tls::GetTlsConfig({base, name_cert_verify_});
}

DoTClient::~DoTClient() {
  // Nobody else holds the pooled connections now, and nothing is pending on them: they are closed
  // here rather than by tasks that could outlive the threads that would run them.
  std::lock_guard lk(access_);
  while (!connections_.Empty()) connections_.PopFront()->Close();
}

std::string DoTClient::Address() const {
  return "tls://" + address_;
}

DoTClient::Stats DoTClient::GetStats() const {
  return Stats{dials_.load(), handshakes_.load(), resumed_.load()};
}

size_t DoTClient::Idle() const {
  std::lock_guard lk(access_);
  return connections_.Len();
}

void DoTClient::ResetConnection() {
  if (disable_reuse_) return;
  std::lock_guard lk(access_);
  while (!connections_.Empty()) CloseInBackground(connections_.PopFront());
}

DoTClient::Conn DoTClient::TakeIdle() {
  std::lock_guard lk(access_);
  if (connections_.Empty()) return nullptr;
  return connections_.PopBack();
}

void DoTClient::PutIdle(Conn conn) {
  std::lock_guard lk(access_);
  if (connections_.Len() >= kMaxIdle) CloseInBackground(connections_.PopFront());
  connections_.PushBack(std::move(conn));
}

asio::awaitable<Result<DoTClient::Conn>> DoTClient::DialContext(const async::Context& ctx) {
  auto tcp = co_await dialer_->DialContext(ctx, "tcp", address_);
  if (!tcp) co_return tcp.error();
  dials_.fetch_add(1, std::memory_order_relaxed);
  auto tls = net::TlsStream::New(*tcp, tls_config_, address_);
  if (!tls) {
    (*tcp)->Close();
    co_return tls.error();
  }
  // The context governs the handshake; the exchange limit bounds it too, for a caller that has no
  // deadline of its own and a server that stalls.
  if (Error err = co_await (*tls)->Handshake(ctx, timeout_)) co_return err;
  handshakes_.fetch_add(1, std::memory_order_relaxed);
  if ((*tls)->Resumed()) resumed_.fetch_add(1, std::memory_order_relaxed);
  co_return Conn(std::move(*tls));
}

// The exchange runs in a task of its own that outlives a caller who gives up: its result then
// still returns the connection to the pool.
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
  auto here = co_await asio::this_coro::executor;
  for (;;) {
    if (ctx.Done()) {
      slot.Send(MsgResult{nullptr, ctx.Err()});
      co_return;
    }
    Conn conn = self->disable_reuse_ ? nullptr : self->TakeIdle();
    const bool pooled = conn != nullptr;
    if (!conn) {
      auto dialed = co_await self->DialContext(ctx);
      if (!dialed) {
        slot.Send(MsgResult{nullptr, dialed.error()});
        co_return;
      }
      conn = std::move(*dialed);
    }
    // A pooled connection may belong to another thread: the exchange runs there.
    const bool keep = !self->disable_reuse_;
    net::ExchangeResult r;
    if (conn->get_executor() == here) {
      r = co_await ExchangeOn(conn, query, self->timeout_, keep);
    } else {
      r = co_await asio::co_spawn(conn->get_executor(), ExchangeOn(conn, query, self->timeout_, keep),
                                  asio::use_awaitable);
    }
    if (!r.err) {
      if (keep) self->PutIdle(std::move(conn));
      slot.Send(MsgResult{std::move(r.msg), {}});
      co_return;
    }
    // A pooled connection that failed was most likely closed by the server while it sat idle: the
    // next one is tried, and in the end a new one, whose failure is final.
    if (pooled) continue;
    slot.Send(MsgResult{std::move(r.msg), std::move(r.err)});
    co_return;
  }
}

std::shared_ptr<DoTClient> NewDoTClient(const std::string& addr, const ResolverHandle& resolver,
                                        const std::map<std::string, std::string>& params) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) host = addr;
  auto param = [&](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  return std::make_shared<DoTClient>(std::move(host), std::move(port), NewDnsDialer(resolver),
                                     param("skip-cert-verify") == "true", param("name-cert-verify"),
                                     param("disable-reuse") == "true");
}

}  // namespace ombrix::dns
