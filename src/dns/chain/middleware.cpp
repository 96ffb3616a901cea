#include "dns/chain/middleware.h"

#include "dns/reply_rules.h"
#include "dnsmsg/util.h"
#include "log/log.h"

namespace ombrix::dns {

ChainHandler Compose(const std::vector<Middleware>& middlewares, ChainHandler endpoint) {
  ChainHandler h = std::move(endpoint);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

ChainHandler WithResolver(std::shared_ptr<Exchanger> resolver, bool ipv6) {
  return [resolver = std::move(resolver), ipv6](dns::DnsContext& ctx,
                                                ConstMsgPtr r) -> asio::awaitable<MsgResult> {
    ctx.SetType(dns::DnsContext::kDnsTypeRaw);
    const dnsmsg::Question& q = r->question.front();
    if (AnswersAaaaEmpty(ipv6, q.qtype)) co_return MsgResult{HandleMsgWithEmptyAnswer(*r), {}};
    MsgResult res = co_await resolver->ExchangeContext(ctx, r);
    if (res.err) {
      if (log::Wanted(log::LogLevel::kDebug)) {
        log::Debugln("[DNS Server] Exchange {} failed: {}", q.ToText(), res.err.Text());
      }
      co_return res;
    }
    if (!res.msg) co_return MsgResult{nullptr, Error::New("resolver returned no reply")};
    MakeReplyTo(*res.msg, *r);
    co_return res;
  };
}

Middleware WithFakeIp(std::shared_ptr<const ResolverEnhancer> mapper) {
  return [mapper = std::move(mapper)](ChainHandler next) -> ChainHandler {
    return
        [mapper, next = std::move(next)](dns::DnsContext& ctx, ConstMsgPtr r) -> asio::awaitable<MsgResult> {
          const dnsmsg::Question& q = r->question.front();
          const FakeIpChoice c = ChooseFakeIp(*mapper, q.name.Wire(), q.qtype);
          if (c.kind == FakeIpChoice::kPass) co_return co_await next(ctx, r);
          if (c.kind == FakeIpChoice::kEmpty) co_return MsgResult{HandleMsgWithEmptyAnswer(*r), {}};
          ctx.SetType(dns::DnsContext::kDnsTypeFakeIp);
          co_return MsgResult{FakeAnswer(*r, c.ip, static_cast<uint32_t>(mapper->fake_ip_ttl)), {}};
        };
  };
}

Middleware WithHosts(std::shared_ptr<const ResolverEnhancer> mapper) {
  return [mapper = std::move(mapper)](ChainHandler next) -> ChainHandler {
    return [mapper, next = std::move(next)](dns::DnsContext& ctx,
                                            ConstMsgPtr r) -> asio::awaitable<MsgResult> {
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
  if (mapper->enhanced_mode == kDnsFakeIp) list.push_back(WithFakeIp(mapper));
  return Compose(list, WithResolver(std::move(resolver), mapper->ipv6));
}

}  // namespace ombrix::dns
