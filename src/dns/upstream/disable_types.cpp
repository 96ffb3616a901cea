/*
 * Answers queries that ask for a disabled type locally with an empty reply, and strips records of
 * those types from all three record sections of upstream replies. The set of types is built once
 * from nameserver parameters, and AnswersLocally walks a chain of decorators to ask whether any
 * layer disables a type.
 */
#include "dns/upstream/disable_types.h"

#include <algorithm>
#include <charconv>

#include "dns/reply_rules.h"

namespace ombrix::dns {

asio::awaitable<MsgResult> ClientWithDisableTypes::ExchangeContext(async::Context ctx, ConstMsgPtr query) {
  // One disabled type in any question is enough: the upstream is never asked, and the empty reply
  // carries kNegativeAnswerTtl.
  for (const auto& q : query->question) {
    if (disable_types_.contains(q.qtype))
      co_return MsgResult{HandleMsgWithEmptyAnswer(*query, kNegativeAnswerTtl), {}};
  }
  auto res = co_await inner_->ExchangeContext(std::move(ctx), std::move(query));
  if (res.err || !res.msg) co_return res;
  auto drop = [this](const dnsmsg::RR& rr) { return disable_types_.contains(rr.type); };
  std::erase_if(res.msg->answer, drop);
  std::erase_if(res.msg->ns, drop);
  std::erase_if(res.msg->extra, drop);
  co_return res;
}

bool AnswersLocally(const DnsClient& client, uint16_t qtype) {
  // Walks from the outermost client inward, checking each layer and then unwrapping it; a layer
  // that is not an Unwrapper ends the walk with false.
  for (const DnsClient* c = &client; c != nullptr;) {
    if (const auto* d = dynamic_cast<const ClientWithDisableTypes*>(c); d && d->Types().contains(qtype)) {
      return true;
    }
    const auto* u = dynamic_cast<const Unwrapper*>(c);
    c = u ? u->Unwrap().get() : nullptr;
  }
  return false;
}

ClientPtr WrapClientWithDisableTypes(ClientPtr client, const Params& params) {
  static constexpr std::string_view kQtypePrefix = "disable-qtype-";
  std::set<uint16_t> types;
  for (const auto& [key, value] : params) {
    if (value != "true") continue;
    if (key == "disable-ipv4") {
      types.insert(dnsmsg::kTypeA);
    } else if (key == "disable-ipv6") {
      types.insert(dnsmsg::kTypeAAAA);
    } else if (key.starts_with(kQtypePrefix)) {
      const std::string_view num = std::string_view(key).substr(kQtypePrefix.size());
      uint16_t t = 0;
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), t);
      // Skips empty, non-numeric, out-of-range or trailing text: "disable-qtype-65x" and
      // "disable-qtype-70000" (beyond uint16_t) disable nothing.
      if (num.empty() || ec != std::errc() || end != num.data() + num.size()) continue;
      if (dnsmsg::IsKnownType(t)) types.insert(t);
    }
  }
  // With no type disabled the client is returned as it is, so the chain gets no extra layer.
  if (types.empty()) return client;
  return std::make_shared<ClientWithDisableTypes>(std::move(client), std::move(types));
}

}  // namespace ombrix::dns
