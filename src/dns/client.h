// The contracts of everything that answers a DNS query: upstream clients, their decorators and
// resolvers. Requests are shared read-only; a reply belongs to the caller.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "context/context.h"
#include "dnsmsg/message.h"

namespace ombrix::dns {

using MsgPtr = std::shared_ptr<dnsmsg::Message>;
using ConstMsgPtr = std::shared_ptr<const dnsmsg::Message>;

// A reply, an error, or (for a few transport faults) both: a truncated or undecodable reply
// travels together with the error that explains it. Callers check `err` first.
struct MsgResult {
  MsgPtr msg;
  Error err;
};

// Anything with ExchangeContext: resolvers and clients alike.
class Exchanger {
 public:
  virtual ~Exchanger() = default;
  virtual asio::awaitable<MsgResult> ExchangeContext(context::Context ctx, ConstMsgPtr query) = 0;
};

// The contract of every upstream client and decorator. Safe for concurrent use.
class DnsClient : public Exchanger {
 public:
  // The upstream as shown in logs ("udp://8.8.8.8:53").
  virtual std::string Address() const = 0;
  // Drops idle pooled connections; only pooled transports do anything here.
  virtual void ResetConnection() {}
};

using ClientPtr = std::shared_ptr<DnsClient>;

}  // namespace ombrix::dns
