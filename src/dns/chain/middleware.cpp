/*
 * Assembles the handler chain from its stages: an optional hosts stage, the fake-IP stage in mode
 * fake-ip, and the resolver stage at the end. Each middleware captures its shared settings by
 * copy, then either answers or awaits the next handler. Stages mark the context's type when they
 * answer from pools or upstream.
 */
#include "dns/chain/middleware.h"

#include "dns/reply_rules.h"
#include "dnsmsg/util.h"
#include "log/log.h"

namespace ombrix::dns {

ChainHandler Compose(const std::vector<Middleware>& middlewares, ChainHandler endpoint) {
  ChainHandler h = std::move(endpoint);
  // The list is walked backwards so the first middleware ends up outermost: [hosts, fakeip] gives
  // hosts(fakeip(endpoint)).
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

ChainHandler WithResolver(std::shared_ptr<Exchanger> resolver, bool ipv6, uint32_t soa_ttl) {
  return [resolver = std::move(resolver), ipv6, soa_ttl](dns::DnsContext& ctx,
                                                         ConstMsgPtr r) -> asio::awaitable<MsgResult> {
    // The type is set before anything else, so every reply from this stage, empty or from
    // upstream, is marked raw.
    ctx.SetType(dns::DnsContext::kDnsTypeRaw);
    const dnsmsg::Question& q = r->question.front();
    // A name that a policy blocks gets the policy's rcode for every type, from the resolver.
    if (AnswersAaaaEmpty(ipv6, q.qtype) && !resolver->PolicyRcode(q.name.ToDomain())) {
      co_return MsgResult{HandleMsgWithEmptyAnswer(*r, soa_ttl), {}};
    }
    MsgResult res = co_await resolver->ExchangeContext(ctx, r);
    if (res.err) {
      if (log::Wanted(log::LogLevel::kDebug)) {
        log::Debugln("[DNS Server] Exchange {} failed: {}", q.ToText(), res.err.Text());
      }
      co_return res;
    }
    // A result with neither a reply nor an error becomes an error, so stages above can count on a
    // reply whenever err is empty.
    if (!res.msg) co_return MsgResult{nullptr, Error::New("resolver returned no reply")};
    // The upstream reply is fitted to this request by MakeReplyTo before it is returned.
    MakeReplyTo(*res.msg, *r);
    co_return res;
  };
}

Middleware WithFakeIp(std::shared_ptr<const ResolverEnhancer> mapper, std::shared_ptr<Exchanger> resolver) {
  return [mapper = std::move(mapper), resolver = std::move(resolver)](ChainHandler next) -> ChainHandler {
    return [mapper, resolver, next = std::move(next)](dns::DnsContext& ctx,
                                                      ConstMsgPtr r) -> asio::awaitable<MsgResult> {
      const dnsmsg::Question& q = r->question.front();
      FakeIpChoice c = ChooseFakeIp(*mapper, resolver.get(), q.name.Wire(), q.qtype);
      // Every answer this stage makes, including empty and negative ones, uses the fake TTL.
      const auto ttl = static_cast<uint32_t>(mapper->fake_ip_ttl);
      switch (c.kind) {
        case FakeIpChoice::kPass:
          co_return co_await next(ctx, r);
        case FakeIpChoice::kEmpty:
          co_return MsgResult{HandleMsgWithEmptyAnswer(*r, ttl), {}};
        case FakeIpChoice::kNoName:
          co_return MsgResult{NegativeAnswer(*r, dnsmsg::kRcodeNameError, ttl), {}};
        case FakeIpChoice::kName: {
          auto target = dnsmsg::Name::FromText(c.name);
          // A pool name that does not parse as a DNS name is answered like an address with no
          // name, with NXDOMAIN.
          if (!target) co_return MsgResult{NegativeAnswer(*r, dnsmsg::kRcodeNameError, ttl), {}};
          ctx.SetType(dns::DnsContext::kDnsTypeFakeIp);
          co_return MsgResult{PtrAnswer(*r, *target, ttl), {}};
        }
        case FakeIpChoice::kAddress:
          break;
      }
      ctx.SetType(dns::DnsContext::kDnsTypeFakeIp);
      co_return MsgResult{FakeAnswer(*r, c.ip, ttl), {}};
    };
  };
}

Middleware WithHosts(std::shared_ptr<const ResolverEnhancer> mapper) {
  return [mapper = std::move(mapper)](ChainHandler next) -> ChainHandler {
    return [mapper, next = std::move(next)](dns::DnsContext& ctx,
                                            ConstMsgPtr r) -> asio::awaitable<MsgResult> {
      // Hosts answers carry hosts_ttl, which NewEnhancer has already made at least 1.
      auto answer = HostsAnswer(*mapper->hosts, *r, mapper->ipv6, static_cast<uint32_t>(mapper->hosts_ttl));
      if (!answer) co_return co_await next(ctx, r);
      ctx.SetType(dns::DnsContext::kDNSTypeHosts);
      if (log::Wanted(log::LogLevel::kDebug)) {
        log::Debugln("[DNS] {} --> hosts {}", r->question.front().name.ToDomain(),
                     dnsmsg::MsgToLogString(*answer));
      }
      co_return MsgResult{std::move(answer), {}};
    };
  };
}

ChainHandler NewChainHandler(std::shared_ptr<Exchanger> resolver,
                             std::shared_ptr<const ResolverEnhancer> mapper) {
  std::vector<Middleware> list;
  // Before the fake-IP stage: a hosts name gets its configured address.
  if (mapper->hosts) list.push_back(WithHosts(mapper));
  // Modes other than fake-ip get no fake-IP stage. The SOA TTL of the resolver stage still follows
  // NegativeAnswerTtl.
  if (mapper->enhanced_mode == kDnsFakeIp) list.push_back(WithFakeIp(mapper, resolver));
  return Compose(list, WithResolver(std::move(resolver), mapper->ipv6, NegativeAnswerTtl(*mapper)));
}

}  // namespace ombrix::dns
