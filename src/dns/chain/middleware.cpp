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
  if (r.opcode != dnsmsg::OpcodeQuery) {
    m.recursion_desired = rd;
    m.checking_disabled = cd;
  }
}

MsgResult EmptyAnswer(const dnsmsg::Message& r) {
  return MsgResult{dnsmsg::handleMsgWithEmptyAnswer(r), {}};
}

}  // namespace

handler compose(const std::vector<middleware>& middlewares, handler endpoint) {
  handler h = std::move(endpoint);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

handler withResolver(std::shared_ptr<Exchanger> resolver, bool ipv6) {
  return [resolver = std::move(resolver), ipv6](dns::DNSContext& ctx,
                                                ConstMsgPtr r) -> asio::awaitable<MsgResult> {
    ctx.SetType(dns::DNSContext::DNSTypeRaw);
    const dnsmsg::Question& q = r->question.front();
    if (!ipv6 && q.qtype == dnsmsg::TypeAAAA) co_return EmptyAnswer(*r);
    MsgResult res = co_await resolver->ExchangeContext(ctx, r);
    if (res.err) {
      if (log::Wanted(log::LogLevel::DEBUG)) {
        log::Debugln("[DNS Server] Exchange {} failed: {}", q.ToText(), res.err.text());
      }
      co_return res;
    }
    if (!res.msg) co_return MsgResult{nullptr, Error::New("resolver returned no reply")};
    MakeReplyTo(*res.msg, *r);
    res.msg->authoritative = true;
    co_return res;
  };
}

middleware withFakeIP(std::shared_ptr<const ResolverEnhancer> mapper) {
  return [mapper = std::move(mapper)](handler next) -> handler {
    return
        [mapper, next = std::move(next)](dns::DNSContext& ctx, ConstMsgPtr r) -> asio::awaitable<MsgResult> {
          const dnsmsg::Question& q = r->question.front();
          const std::string host = q.name.ToDomain();
          if (mapper->FakeIPSkipper && mapper->FakeIPSkipper->ShouldSkipped(host))
            co_return co_await next(ctx, r);

          dnsmsg::RR rr;
          rr.name = q.name;
          rr.rrclass = dnsmsg::ClassINET;
          switch (q.qtype) {
            case dnsmsg::TypeA: {
              auto ip = mapper->FakeIPPool->Lookup(host);
              if (log::Wanted(log::LogLevel::INFO)) log::Infoln("[DNS] {} -> fake-ip {}", host, ip.String());
              rr.type = dnsmsg::TypeA;
              dnsmsg::rdata::A a;
              a.addr = ip.As4();
              rr.data = a;
              break;
            }
            case dnsmsg::TypeAAAA: {
              if (!mapper->FakeIPPool6) co_return EmptyAnswer(*r);
              auto ip = mapper->FakeIPPool6->Lookup(host);
              rr.type = dnsmsg::TypeAAAA;
              dnsmsg::rdata::AAAA a;
              a.addr = ip.As16();
              rr.data = a;
              break;
            }
            case dnsmsg::TypeSVCB:
            case dnsmsg::TypeHTTPS:
              co_return EmptyAnswer(*r);
            default:
              co_return co_await next(ctx, r);
          }

          // A copy of the request, so that its authority and additional sections (its OPT record
          // among them) are echoed back.
          auto msg = std::make_shared<dnsmsg::Message>(*r);
          msg->answer.clear();
          msg->answer.push_back(std::move(rr));
          ctx.SetType(dns::DNSContext::DNSTypeFakeIP);
          const auto ttl = static_cast<uint32_t>(mapper->FakeIPTTL);
          for (auto& x : msg->answer) x.ttl = ttl;
          for (auto& x : msg->ns) x.ttl = ttl;
          for (auto& x : msg->extra) {
            if (x.type != dnsmsg::TypeOPT) x.ttl = ttl;
          }
          msg->SetReply(*r);
          msg->authoritative = true;
          msg->recursion_available = true;
          co_return MsgResult{std::move(msg), {}};
        };
  };
}

handler newHandler(std::shared_ptr<Exchanger> resolver, std::shared_ptr<const ResolverEnhancer> mapper) {
  std::vector<middleware> list;
  if (mapper->EnhancedMode == DNSFakeIP) list.push_back(withFakeIP(mapper));
  return compose(list, withResolver(std::move(resolver), mapper->IPv6));
}

}  // namespace ombrix::dns
