#include "dns/upstream/plain.h"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/strings.h"
#include "log/log.h"
#include "net/dns_exchange.h"

namespace ombrix::dns {

namespace {

// The end of ctx closes the connection, which aborts the exchange on it at once. The close is
// posted to the socket's executor, the only thread that may touch the socket.
async::Registration CloseWhenDone(const async::Context& ctx, const net::ConnPtr& conn) {
  return ctx.OnDone([conn] { net::Conn::CloseSoon(conn); });
}

std::string QuestionText(const dnsmsg::Message& query) {
  return query.question.empty() ? std::string() : query.question[0].ToText();
}

}  // namespace

Client::Client(std::string host, std::string port, net::DialerPtr dialer, std::string schema)
    : host_(std::move(host)),
      port_(std::move(port)),
      dialer_(std::move(dialer)),
      schema_(std::move(schema)),
      address_(JoinHostPort(host_, port_)) {}

std::string Client::Address() const {
  return schema_ + "://" + address_;
}

// The exchange runs in the caller's task rather than in a task of its own raced against ctx: the
// end of ctx closes the socket, which ends the exchange just as promptly, and the caller then
// reports ctx's error. That saves a task, a race and a strand per query; it relies on the caller's
// executor being single-threaded, as every executor of this program is.
asio::awaitable<MsgResult> Client::ExchangeContext(async::Context ctx, ConstMsgPtr query) {
  // Over UDP a truncated reply is asked again once over TCP; a TCP dial that fails then keeps the
  // truncated reply beside its error.
  const char* network = schema_ == "udp" ? "udp" : "tcp";
  net::ExchangeResult r;
  for (;;) {
    auto conn = co_await dialer_->DialContext(ctx, network, address_);
    if (!conn) {
      if (!r.msg) co_return MsgResult{nullptr, conn.error()};
      r.err = conn.error();
      break;
    }
    {
      auto reg = CloseWhenDone(ctx, *conn);
      // Not a conditional expression: g++ 12 destroys the result of a co_await inside one twice.
      if ((*conn)->IsStream()) {
        r = co_await net::Exchange((*conn)->Stream(), *query, timeout_);
      } else {
        r = co_await net::Exchange((*conn)->Udp(), *query, timeout_);
      }
    }
    (*conn)->Close();
    if (r.dropped > 0 && log::Wanted(log::LogLevel::kDebug)) {
      // Strays after a late reply are common; a steady stream of them is someone guessing IDs.
      log::Debugln("[DNS] Dropped {} datagrams from {}:{} that did not answer {}", r.dropped, host_, port_,
                   QuestionText(*query));
    }
    if ((*conn)->IsStream() || !r.msg || !r.msg->truncated || ctx.Done()) break;
    log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host_, port_,
                 QuestionText(*query));
    network = "tcp";
  }
  // When ctx ended first the exchange was aborted by the close (or finished just then): either
  // way the caller learns why it ended.
  if (ctx.Done()) co_return MsgResult{nullptr, ctx.Err()};
  co_return MsgResult{std::move(r.msg), std::move(r.err)};
}

std::shared_ptr<Client> NewClient(const std::string& addr, const ResolverHandle& resolver,
                                  const std::string& net_type, const std::map<std::string, std::string>&) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) host = addr;
  auto dialer = NewDnsDialer(resolver);
  const std::string schema = net_type.starts_with("tcp") ? "tcp" : "udp";
  return std::make_shared<Client>(std::move(host), std::move(port), std::move(dialer), schema);
}

}  // namespace ombrix::dns
