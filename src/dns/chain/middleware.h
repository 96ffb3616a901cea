// The handler chain: stages (middlewares) wrapped around the resolver stage. In mode fake-ip the
// fake-IP stage answers address questions from the pools before the resolver is asked.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "dns/chain/dns_context.h"
#include "dns/chain/enhancer.h"
#include "dns/exchanger.h"

namespace ombrix::dns {

// Answers one request; the request is read-only, the reply belongs to the caller.
using ChainHandler = std::function<asio::awaitable<MsgResult>(dns::DnsContext& ctx, ConstMsgPtr r)>;
// Given the next handler, returns the handler that runs this stage (and, when it passes the
// request on, the next one).
using Middleware = std::function<ChainHandler(ChainHandler next)>;

// The first middleware of the list is the outermost and sees each request first.
ChainHandler Compose(const std::vector<Middleware>& middlewares, ChainHandler endpoint);

ChainHandler NewChainHandler(std::shared_ptr<Exchanger> resolver,
                             std::shared_ptr<const ResolverEnhancer> mapper);

// The stages themselves, for tests that build their own chains.
// `soa_ttl`: the TTL of the SOA in the empty answers the stage makes (NegativeAnswerTtl).
ChainHandler WithResolver(std::shared_ptr<Exchanger> resolver, bool ipv6, uint32_t soa_ttl);
// `resolver` tells the names its policies block, which the stage leaves to it.
Middleware WithFakeIp(std::shared_ptr<const ResolverEnhancer> mapper, std::shared_ptr<Exchanger> resolver);
Middleware WithHosts(std::shared_ptr<const ResolverEnhancer> mapper);

}  // namespace ombrix::dns
