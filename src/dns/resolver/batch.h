// The race of a client group: every client gets the request at once, the first usable reply wins
// and the others are cancelled.
#pragma once

#include <chrono>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "async/event.h"
#include "dns/upstream/client.h"

namespace ombrix::dns {

struct BatchResult {
  MsgPtr msg;
  bool cache = true;  // false when a fixed-answer client answered: such replies are not stored
  Error err;
};

// How often a failing upstream gets a warning line (the failures in between are counted).
inline constexpr std::chrono::seconds kFailureWarningInterval{10};

// Races the clients under kDefaultDnsTimeout. SERVFAIL and REFUSED lose like errors; any other rcode
// wins. A fixed-answer client in the list answers in place of the race. On failure the error is
// "all DNS requests failed" or "all DNS requests failed, first error: <first error>".
asio::awaitable<BatchResult> BatchExchange(async::Context ctx, std::vector<ClientPtr> clients,
                                           ConstMsgPtr request);

// Starts BatchExchange on a task of its own on `ex`; its reply and error arrive in the slot.
async::OneShot<MsgResult> AsyncExchange(const asio::any_io_executor& ex, async::Context ctx,
                                        std::vector<ClientPtr> clients, ConstMsgPtr request);

}  // namespace ombrix::dns
