// The chain for the common UDP query, answered without decoding it into a message: the fake-IP
// stage and the resolver stage each answer from what they hold at once (a pool address, a fresh
// cache hit) with the very bytes the full chain, the service's OPT rule and the listener would
// send, by the same rules (dns/reply_rules.h). Anything else is left to the full chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dns/chain/enhancer.h"
#include "dns/exchanger.h"
#include "dnsmsg/plain_query.h"

namespace ombrix::dns {

class PackedPath {
 public:
  PackedPath(std::shared_ptr<Exchanger> resolver, std::shared_ptr<const ResolverEnhancer> mapper)
      : resolver_(std::move(resolver)), mapper_(std::move(mapper)) {}

  // The UDP reply to the datagram `wire` in `out`; false when the full chain must answer it.
  bool Reply(std::string_view wire, std::string& out) const;

 private:
  // What each stage writes: the reply before the service's OPT rule and the size limit; kNone
  // passes on to the next stage, kFull leaves the query to the full chain at once.
  enum class Outcome { kNone, kReply, kReplyWithOpt, kFull };
  Outcome FakeIp(const dnsmsg::PlainQuery& q, std::string& out) const;
  Outcome Resolve(const dnsmsg::PlainQuery& q, std::string& out) const;

  std::shared_ptr<Exchanger> resolver_;
  std::shared_ptr<const ResolverEnhancer> mapper_;
};

}  // namespace ombrix::dns
