#include "dns/resolver/batch.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "async/picker.h"
#include "dns/upstream/rcode.h"
#include "dnsmsg/util.h"
#include "log/log.h"

namespace ombrix::dns {

namespace {

asio::awaitable<Result<MsgPtr>> AskOne(ClientPtr c, ConstMsgPtr request, std::string domain,
                                       std::string qtype, async::Context ctx) {
  // Address() builds a string: not worth it for a line nobody reads.
  if (log::Wanted(log::LogLevel::kInfo))
    log::Infoln("[DNS] resolve {} {} from {}", domain, qtype, c->Address());
  MsgResult r = co_await c->ExchangeContext(std::move(ctx), std::move(request));
  if (r.err) co_return r.err;
  if (!r.msg) co_return Error::New("empty reply");
  if (r.msg->rcode == dnsmsg::kRcodeServerFailure || r.msg->rcode == dnsmsg::kRcodeRefused) {
    co_return Error::New("server failure: " + dnsmsg::RcodeToString(r.msg->rcode));
  }
  if (log::Wanted(log::LogLevel::kDebug)) {
    log::Debugln("[DNS] {} --> {} from {}", domain, dnsmsg::MsgToLogString(*r.msg), c->Address());
  }
  co_return std::move(r.msg);
}

// A group of one has nothing to race: its client runs in the caller's task, under ctx itself when
// ctx already ends within the race's limit (the derived context would end with it and add nothing).
bool AskInPlace(const async::Context& ctx, const std::vector<ClientPtr>& clients) {
  if (clients.size() != 1 || dynamic_cast<RcodeClient*>(clients.front().get()) != nullptr) return false;
  const auto deadline = ctx.Deadline();
  return deadline && *deadline <= async::Clock::now() + kDefaultDnsTimeout;
}

}  // namespace

asio::awaitable<BatchResult> BatchExchange(async::Context ctx, std::vector<ClientPtr> clients,
                                           ConstMsgPtr request) {
  std::string domain, qtype;
  if (!request->question.empty()) {
    domain = request->question[0].name.ToDomain();
    qtype = dnsmsg::TypeToString(request->question[0].qtype);
  }
  static const std::string kAllFailed = "all DNS requests failed";
  if (AskInPlace(ctx, clients)) {
    auto r = co_await AskOne(clients.front(), request, domain, qtype, ctx);
    if (r) co_return BatchResult{std::move(r).value(), true, {}};
    co_return BatchResult{
        nullptr, true,
        Error::Join(kAllFailed + ", first error: " + r.error().Text(), {Error::New(kAllFailed), r.error()})};
  }

  auto [picker, fctx] = async::Picker<MsgPtr>::WithTimeout(ctx, kDefaultDnsTimeout);
  struct CloseOnExit {
    async::Picker<MsgPtr>* p;
    ~CloseOnExit() { p->Close(); }
  } close_on_exit{picker.get()};

  auto ex = co_await asio::this_coro::executor;
  for (const auto& c : clients) {
    if (auto* fixed = dynamic_cast<RcodeClient*>(c.get())) {
      MsgResult r = co_await fixed->ExchangeContext(fctx, request);
      co_return BatchResult{std::move(r.msg), false, std::move(r.err)};
    }
    picker->Go([c, request, domain,
                qtype](const async::Context& tctx) { return AskOne(c, request, domain, qtype, tctx); },
               ex);
  }

  if (auto won = co_await picker->Wait()) co_return BatchResult{std::move(*won), true, {}};
  Error err = Error::New(kAllFailed);
  if (Error first = picker->Error())
    err = Error::Join(kAllFailed + ", first error: " + first.Text(), {err, first});
  co_return BatchResult{nullptr, true, std::move(err)};
}

async::OneShot<MsgResult> AsyncExchange(const asio::any_io_executor& ex, async::Context ctx,
                                        std::vector<ClientPtr> clients, ConstMsgPtr request) {
  async::OneShot<MsgResult> slot;
  asio::co_spawn(
      ex,
      [slot, ctx = std::move(ctx), clients = std::move(clients),
       request = std::move(request)]() mutable -> asio::awaitable<void> {
        BatchResult r = co_await BatchExchange(std::move(ctx), std::move(clients), std::move(request));
        slot.Send(MsgResult{std::move(r.msg), std::move(r.err)});
      },
      asio::detached);
  return slot;
}

}  // namespace ombrix::dns
