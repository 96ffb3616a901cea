/*
 * Sends a query to one plain UDP or TCP upstream. Each exchange runs on its own strand.
 * ExchangeOnStrand dials, hands the connection to a detached ExchangeTask, and races the task's
 * one-shot result against the caller's context. The task retries over TCP when a UDP reply comes
 * back truncated, and the connection is closed once the race is decided, which ends any I/O still
 * pending.
 */
#include "dns/client_plain.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/strings.h"
#include "dnsmsg/exchange.h"
#include "log/log.h"

namespace ombrix::dns {

namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<MsgResult> ExchangeOn(Conn& conn, const dnsmsg::Message& query,
                                      std::chrono::milliseconds limit) {
  // Not a conditional expression: g++ 12 destroys the result of a co_await inside one twice.
  dnsmsg::ExchangeResult r;
  // Stream connections take the TCP exchange, the others the UDP one.
  if (conn.IsStream()) {
    r = co_await dnsmsg::Exchange(conn.Tcp(), query, limit);
  } else {
    r = co_await dnsmsg::Exchange(conn.Udp(), query, limit);
  }
  co_return MsgResult{std::move(r.msg), std::move(r.err)};
}

// Holds its inputs by value and is owned through a shared_ptr captured by the spawned coroutine,
// so it can finish after ExchangeOnStrand has already returned on a cancelled context.
struct ExchangeTask {
  DialerPtr dialer;
  context::Context ctx;
  std::string host, port, address, network;
  ConstMsgPtr query;
  ConnPtr conn;
  std::chrono::milliseconds limit;
  context::OneShot<MsgResult> slot;

  asio::awaitable<void> Run() {
    MsgResult r = co_await ExchangeOn(*conn, *query, limit);
    // Anything but a truncated reply over UDP, errors included, is delivered as it is.
    if (!(r.msg && r.msg->truncated && network == "udp")) {
      slot.Send(std::move(r));
      co_return;
    }
    log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host, port,
                 query->question.empty() ? std::string() : query->question[0].ToText());
    auto tcp = co_await dialer->DialContext(ctx, "tcp", address);
    if (!tcp) {
      // When the TCP dial fails, the truncated UDP reply is delivered together with the dial
      // error.
      slot.Send(MsgResult{std::move(r.msg), tcp.error()});
      co_return;
    }
    // The caller does not know this connection; it goes when the caller's context does.
    auto ex = co_await asio::this_coro::executor;
    // The close is posted to the executor, so it runs there rather than inside the context's
    // callback.
    auto reg = ctx.OnDone([ex, c = *tcp] { asio::post(ex, [c] { c->Close(); }); });
    MsgResult r2 = co_await ExchangeOn(**tcp, *query, limit);
    slot.Send(std::move(r2));
    (*tcp)->Close();
  }
};

// Runs on a strand: the dial, the task and the closing of the socket share it, so the close (which
// aborts the task's I/O) never races with the socket's own operations.
asio::awaitable<MsgResult> ExchangeOnStrand(std::string host, std::string port, DialerPtr dialer,
                                            std::string network, std::chrono::milliseconds limit,
                                            context::Context ctx, ConstMsgPtr query) {
  std::string address = JoinHostPort(host, port);
  auto conn = co_await dialer->DialContext(ctx, network, address);
  if (!conn) co_return MsgResult{nullptr, conn.error()};

  auto task = std::make_shared<ExchangeTask>(
      ExchangeTask{dialer, ctx, host, port, address, network, query, *conn, limit, {}});
  auto slot = task->slot;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex, [task]() { return task->Run(); }, asio::detached);

  // as_tuple: the loser of the race completes with operation_aborted, which would otherwise be thrown
  // (and caught) on every exchange.
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  // Index 0 means the task delivered first; index 1 means the context ended first.
  const size_t first = (co_await (slot.async_wait(kNoThrow) || ctx.async_wait(kNoThrow))).index();
  (*conn)->Close();
  if (first == 0) {
    if (auto r = slot.TryReceive()) co_return std::move(*r);
  }
  // The context's error takes precedence over a result that arrived late.
  if (auto err = ctx.Err()) co_return MsgResult{nullptr, err};
  // Otherwise a result sent just after the race still counts; with neither, the exchange reports
  // cancellation.
  if (auto r = slot.TryReceive()) co_return std::move(*r);
  co_return MsgResult{nullptr, context::Canceled()};
}

}  // namespace

std::string client::Address() const {
  return schema_ + "://" + JoinHostPort(host_, port_);
}

asio::awaitable<MsgResult> client::ExchangeContext(context::Context ctx, ConstMsgPtr query) {
  // Any schema but "udp" dials TCP.
  const std::string network = schema_ == "udp" ? "udp" : "tcp";
  // Each exchange gets a new strand, so concurrent exchanges do not serialize on one another.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, ExchangeOnStrand(host_, port_, dialer_, network, timeout_, std::move(ctx), std::move(query)),
      asio::use_awaitable);
}

std::shared_ptr<client> newClient(const std::string& addr, const ResolverHandle& resolver,
                                  const std::string& netType, const std::map<std::string, std::string>&,
                                  const std::string& proxyAdapter, const std::string& proxyName) {
  std::string host, port;
  // An address without a port is taken whole as the host, and the port stays empty.
  if (!SplitHostPort(addr, &host, &port)) host = addr;
  auto dialer = newDNSDialer(resolver, proxyAdapter, proxyName);
  // Any netType beginning with "tcp" picks TCP; everything else falls back to UDP.
  const std::string schema = netType.starts_with("tcp") ? "tcp" : "udp";
  return std::make_shared<client>(std::move(host), std::move(port), std::move(dialer), schema);
}

}  // namespace ombrix::dns
