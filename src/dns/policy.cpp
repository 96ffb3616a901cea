#include "dns/policy.h"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "dns/batch.h"
#include "dns/util.h"

namespace ombrix::dns {

const ClientGroup* domainTriePolicy::Match(std::string_view domain) const {
  const auto* node = trie_->Search(domain);
  if (!node) return nullptr;
  return &node->data;
}

const ClientGroup* Resolver::matchPolicy(const dnsmsg::Message& request) const {
  if (policy.empty()) return nullptr;
  const std::string domain = msgToDomain(request);
  if (domain.empty()) return nullptr;
  for (const auto& p : policy) {
    if (const ClientGroup* g = p->Match(domain); g && !g->empty()) return g;
  }
  return nullptr;
}

asio::awaitable<MsgResult> Resolver::ipExchange(context::Context ctx, ConstMsgPtr request) const {
  // A single group is awaited in place: the same as starting it on a task of its own and waiting
  // for that task, without the extra task.
  if (const ClientGroup* g = matchPolicy(*request)) {
    auto r = co_await batchExchange(ctx, *g, request);
    co_return MsgResult{std::move(r.msg), std::move(r.err)};
  }
  if (fallback.empty()) {
    auto r = co_await batchExchange(ctx, main, request);
    co_return MsgResult{std::move(r.msg), std::move(r.err)};
  }

  auto ex = co_await asio::this_coro::executor;
  auto mainResult = asyncExchange(ex, ctx, main, request);

  // Both groups run at once so that a main group without addresses costs no extra round trip.
  auto fallbackResult = asyncExchange(ex, ctx, fallback, request);
  MsgResult r = co_await mainResult.Receive();
  if (!r.err && r.msg && !msgToIP(*r.msg).empty()) co_return r;
  // The fallback's own outcome, error included, even when main had a reply without addresses.
  co_return co_await fallbackResult.Receive();
}

}  // namespace ombrix::dns
