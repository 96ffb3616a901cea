// Asking anything that answers DNS queries (an upstream client, a decorator, a resolver) from a test
// thread: one query run to its end, or many at once spread over a runtime's threads. A query that
// never ends fails the test with an exception instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "async/context.h"
#include "async/runtime.h"
#include "dns/exchanger.h"
#include "support/messages.h"

namespace ombrix::testing {

// Far beyond any exchange a test makes, so that only a hang reaches it.
inline constexpr std::chrono::seconds kAskLimit{60};

inline dns::MsgResult AskResult(std::future<dns::MsgResult>& fut) {
  if (fut.wait_for(kAskLimit) != std::future_status::ready)
    throw std::runtime_error("a query did not end within a minute");
  return fut.get();
}

// `query` asked of `to` on `ex`, waited for on the calling thread.
inline dns::MsgResult Ask(const asio::any_io_executor& ex, dns::Exchanger& to, dns::ConstMsgPtr query,
                          async::Context ctx = {}) {
  auto fut = asio::co_spawn(ex, to.ExchangeContext(std::move(ctx), std::move(query)), asio::use_future);
  return AskResult(fut);
}

// `n` A queries for `name` at once, with the IDs first_id, first_id + 1, ..., each on the runtime's
// next thread; the results in the order of the IDs.
inline std::vector<dns::MsgResult> AskAtOnce(async::Runtime& rt, dns::Exchanger& to, int n,
                                             uint16_t first_id = 0, const std::string& name = "a.test.") {
  std::vector<std::future<dns::MsgResult>> futs;
  for (int i = 0; i < n; ++i) {
    auto q = std::make_shared<const dnsmsg::Message>(
        Query(name, dnsmsg::kTypeA, static_cast<uint16_t>(first_id + i)));
    futs.push_back(asio::co_spawn(rt.Next(), to.ExchangeContext({}, std::move(q)), asio::use_future));
  }
  std::vector<dns::MsgResult> out;
  for (auto& f : futs) out.push_back(AskResult(f));
  return out;
}

}  // namespace ombrix::testing
