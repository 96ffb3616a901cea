#include "dns/resolver/batch.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "async/picker.h"
#include "cache/clock.h"
#include "dns/upstream/disable_types.h"
#include "dns/upstream/rcode.h"
#include "dnsmsg/util.h"
#include "log/log.h"

namespace ombrix::dns {

namespace {

// One warning per upstream per kFailureWarningInterval: an upstream that is down fails every
// query, and a line for each would bury everything else. The lines left out are counted and the
// next line says how many there were.
class FailureWarnings {
 public:
  void Report(const std::string& upstream, const Error& err) {
    const auto now = cache::Now();
    uint64_t left_out = 0;
    {
      std::lock_guard lk(mu_);
      auto [it, fresh] = seen_.try_emplace(upstream);
      if (!fresh && now - it->second.last < kFailureWarningInterval) {
        ++it->second.left_out;
        return;
      }
      left_out = std::exchange(it->second.left_out, 0);
      it->second.last = now;
    }
    if (left_out == 0) {
      log::Warnln("[DNS] upstream {} failed: {}", upstream, err.Text());
    } else {
      log::Warnln("[DNS] upstream {} failed: {} ({} more failures of it not logged)", upstream, err.Text(),
                  left_out);
    }
  }

 private:
  struct Seen {
    cache::WallClock::time_point last;
    uint64_t left_out = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;  // one entry per upstream address ever configured
};

FailureWarnings& Warnings() {
  static FailureWarnings w;
  return w;
}

// A reply and the client that gave it.
struct Won {
  MsgPtr msg;
  ClientPtr from;
};

asio::awaitable<Result<Won>> AskOne(ClientPtr c, ConstMsgPtr request, std::string domain,
                                    async::Context ctx) {
  MsgResult r = co_await c->ExchangeContext(ctx, std::move(request));
  if (!r.err && !r.msg) r.err = Error::New("empty reply");
  if (!r.err && (r.msg->rcode == dnsmsg::kRcodeServerFailure || r.msg->rcode == dnsmsg::kRcodeRefused)) {
    r.err = Error::New("server failure: " + dnsmsg::RcodeToString(r.msg->rcode));
  }
  if (r.err) {
    // A client cut short because another one won, or because the caller left, did not fail; one
    // that ran out of time did.
    const bool cut_short = r.err.Is(async::Canceled()) || (ctx.Done() && ctx.Err().Is(async::Canceled()));
    if (!cut_short && log::Wanted(log::LogLevel::kWarning)) {
      Warnings().Report(c->Address(), r.err);
    }
    co_return r.err;
  }
  if (log::Wanted(log::LogLevel::kDebug)) {
    log::Debugln("[DNS] {} --> {} from {}", domain, dnsmsg::MsgToLogString(*r.msg), c->Address());
  }
  co_return Won{std::move(r.msg), std::move(c)};
}

// The line for the upstream whose reply is used; none when the client answered by itself.
void LogResolvedFrom(const Won& won, const std::string& domain, uint16_t qtype) {
  // Address() builds a string: not worth it for a line nobody reads.
  if (!log::Wanted(log::LogLevel::kInfo) || AnswersLocally(*won.from, qtype)) return;
  log::Infoln("[DNS] resolve {} {} from {}", domain, dnsmsg::TypeToString(qtype), won.from->Address());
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
  std::string domain;
  uint16_t qtype = 0;
  if (!request->question.empty()) {
    domain = request->question[0].name.ToDomain();
    qtype = request->question[0].qtype;
  }
  static const std::string kAllFailed = "all DNS requests failed";
  if (AskInPlace(ctx, clients)) {
    auto r = co_await AskOne(clients.front(), request, domain, ctx);
    if (r) {
      LogResolvedFrom(*r, domain, qtype);
      co_return BatchResult{std::move(r->msg), true, {}};
    }
    co_return BatchResult{
        nullptr, true,
        Error::Join(kAllFailed + ", first error: " + r.error().Text(), {Error::New(kAllFailed), r.error()})};
  }

  auto [picker, fctx] = async::Picker<Won>::WithTimeout(ctx, kDefaultDnsTimeout);
  struct CloseOnExit {
    async::Picker<Won>* p;
    ~CloseOnExit() { p->Close(); }
  } close_on_exit{picker.get()};

  auto ex = co_await asio::this_coro::executor;
  for (const auto& c : clients) {
    if (auto* fixed = dynamic_cast<RcodeClient*>(c.get())) {
      MsgResult r = co_await fixed->ExchangeContext(fctx, request);
      co_return BatchResult{std::move(r.msg), false, std::move(r.err)};
    }
    picker->Go([c, request, domain](const async::Context& tctx) { return AskOne(c, request, domain, tctx); },
               ex);
  }

  if (auto won = co_await picker->Wait()) {
    LogResolvedFrom(*won, domain, qtype);
    co_return BatchResult{std::move(won->msg), true, {}};
  }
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
