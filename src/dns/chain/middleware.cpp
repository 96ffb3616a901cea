#include "dns/chain/middleware.h"

#include "dnsmsg/util.h"
#include "log/log.h"

namespace ombrix::dns {

namespace {

// Turns the resolver's (or a stage's) message into the reply to `r`, keeping the flags and the
// rcode that the message itself carries.
void MakeReplyTo(dnsmsg::Message& m, const dnsmsg::Message& r) {
  const uint16_t rcode = m.rcode;
  const bool ra = m.recursion_available, ad = m.authenticated_data, tc = m.truncated;
  const bool rd = m.recursion_desired, cd = m.checking_disabled;
  m.SetReply(r);
  m.rcode = rcode;
  m.recursion_available = ra;
  m.authenticated_data = ad;
  m.truncated = tc;
  if (r.opcode != dnsmsg::kOpcodeQuery) {
    m.recursion_desired = rd;
    m.checking_disabled = cd;
  }
}

MsgResult EmptyAnswer(const dnsmsg::Message& r) {
  return MsgResult{dnsmsg::HandleMsgWithEmptyAnswer(r), {}};
}

}  // namespace

Handler Compose(const std::vector<Middleware>& middlewares, Handler endpoint) {
  Handler h = std::move(endpoint);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Handler WithResolver(std::shared_ptr<Exchanger> resolver, bool ipv6) {
  return [resolver = std::move(resolver), ipv6](dns::DNSContext& ctx,
                                                ConstMsgPtr r) -> asio::awaitable<MsgResult> {
    ctx.SetType(dns::DNSContext::kDNSTypeRaw);
    const dnsmsg::Question& q = r->question.front();
    if (!ipv6 && q.qtype == dnsmsg::kTypeAAAA) co_return EmptyAnswer(*r);
    MsgResult res = co_await resolver->ExchangeContext(ctx, r);
    if (res.err) {
      if (log::Wanted(log::LogLevel::kDebug)) {
        log::Debugln("[DNS Server] Exchange {} failed: {}", q.ToText(), res.err.Text());
      }
      co_return res;
    }
    if (!res.msg) co_return MsgResult{nullptr, Error::New("resolver returned no reply")};
    MakeReplyTo(*res.msg, *r);
    res.msg->authoritative = true;
    co_return res;
  };
}

Middleware WithFakeIP(std::shared_ptr<const ResolverEnhancer> mapper) {
  return [mapper = std::move(mapper)](Handler next) -> Handler {
    return
        [mapper, next = std::move(next)](dns::DNSContext& ctx, ConstMsgPtr r) -> asio::awaitable<MsgResult> {
          const dnsmsg::Question& q = r->question.front();
          const std::string host = q.name.ToDomain();
          if (mapper->fake_ip_skipper && mapper->fake_ip_skipper->ShouldSkipped(host))
            co_return co_await next(ctx, r);

          dnsmsg::RR rr;
          rr.name = q.name;
          rr.rrclass = dnsmsg::kClassINET;
          switch (q.qtype) {
            case dnsmsg::kTypeA: {
              auto ip = mapper->fake_ip_pool->Lookup(host);
              if (log::Wanted(log::LogLevel::kInfo)) log::Infoln("[DNS] {} -> fake-ip {}", host, ip.String());
              rr.type = dnsmsg::kTypeA;
              dnsmsg::rdata::A a;
              a.addr = ip.As4();
              rr.data = a;
              break;
            }
            case dnsmsg::kTypeAAAA: {
              if (!mapper->fake_ip_pool6) co_return EmptyAnswer(*r);
              auto ip = mapper->fake_ip_pool6->Lookup(host);
              rr.type = dnsmsg::kTypeAAAA;
              dnsmsg::rdata::AAAA a;
              a.addr = ip.As16();
              rr.data = a;
              break;
            }
            case dnsmsg::kTypeSVCB:
            case dnsmsg::kTypeHTTPS:
              co_return EmptyAnswer(*r);
            default:
              co_return co_await next(ctx, r);
          }

          // A copy of the request, so that its authority and additional sections (its OPT record
          // among them) are echoed back.
          auto msg = std::make_shared<dnsmsg::Message>(*r);
          msg->answer.clear();
          msg->answer.push_back(std::move(rr));
          ctx.SetType(dns::DNSContext::kDNSTypeFakeIP);
          const auto ttl = static_cast<uint32_t>(mapper->fake_ip_ttl);
          for (auto& x : msg->answer) x.ttl = ttl;
          for (auto& x : msg->ns) x.ttl = ttl;
          for (auto& x : msg->extra) {
            if (x.type != dnsmsg::kTypeOPT) x.ttl = ttl;
          }
          msg->SetReply(*r);
          msg->authoritative = true;
          msg->recursion_available = true;
          co_return MsgResult{std::move(msg), {}};
        };
  };
}

Handler NewHandler(std::shared_ptr<Exchanger> resolver, std::shared_ptr<const ResolverEnhancer> mapper) {
  std::vector<Middleware> list;
  if (mapper->enhanced_mode == kDNSFakeIP) list.push_back(WithFakeIP(mapper));
  return Compose(list, WithResolver(std::move(resolver), mapper->ipv6));
}

}  // namespace ombrix::dns
