// The vocabulary of the whole query road: a request, a reply or an error, and anything that turns
// one into the other (resolvers and upstream clients alike). Requests are shared read-only; a
// reply belongs to the caller. The listeners and the chain need no more of the upstreams than this.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "async/context.h"
#include "common/error.h"
#include "dnsmsg/message.h"
#include "dnsmsg/plain_query.h"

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
  virtual asio::awaitable<MsgResult> ExchangeContext(async::Context ctx, ConstMsgPtr query) = 0;
  // Writes into `out` the packed reply that ExchangeContext would give for `query` when it is at
  // hand at once (a fresh cache hit): the query's question, ID 0 and the reply's own header,
  // without an OPT record; false sends the query down the full path instead.
  virtual bool TryPackedReply(const dnsmsg::PlainQuery& /*query*/, std::string& /*out*/) { return false; }
  // The rcode that every question about `domain` (no trailing dot) gets, when the domain's policy
  // names only rcode:// upstreams: such a policy blocks the name, so no answer made here (a fake
  // address, an empty answer) may stand in for it.
  virtual std::optional<uint16_t> PolicyRcode(std::string_view /*domain*/) const { return std::nullopt; }
};

}  // namespace ombrix::dns
