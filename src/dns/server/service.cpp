/*
 * Runs a request through the handler chain under a fresh DnsContext, checks the result and adds
 * the reply OPT; NewChainService builds the chain and the packed fast path from one resolver and
 * mapper.
 */
#include "dns/server/service.h"

#include "dns/reply_rules.h"

namespace ombrix::dns {

asio::awaitable<MsgResult> ChainService::ServeMsg(async::Context ctx, ConstMsgPtr request) {
  if (request->question.empty())
    co_return MsgResult{nullptr, Error::New("at least one question is required")};
  dns::DnsContext dctx = dns::NewDnsContext(std::move(ctx));
  MsgResult res = co_await handler_(dctx, request);
  if (res.err) co_return res;
  // Guards AddReplyOpt below from a null reply when the handler reports no error.
  if (!res.msg) co_return MsgResult{nullptr, Error::New("handler returned no reply")};
  AddReplyOpt(*request, *res.msg);
  co_return res;
}

std::shared_ptr<ChainService> NewChainService(std::shared_ptr<Exchanger> resolver,
                                              std::shared_ptr<const ResolverEnhancer> mapper) {
  auto packed = std::make_shared<const PackedPath>(resolver, mapper);
  return std::make_shared<ChainService>(NewChainHandler(std::move(resolver), std::move(mapper)),
                                        std::move(packed));
}

}  // namespace ombrix::dns
