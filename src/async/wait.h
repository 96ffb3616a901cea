// Waiting for a result or the end of a context, whichever is first, without racing two waits.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "async/context.h"

namespace ombrix::async {

// Completes when `w` (an Event or OneShot, anything with async_wait) fires or ctx ends. The end of
// ctx cancels the wait through its cancellation slot; this costs far less per query than racing
// two waits with `||`, which starts two more tasks and throws in the loser. `ex` is the awaiting
// coroutine's executor: the end of ctx is handed over to it by posting.
template <class Waitable>
asio::awaitable<void> WaitOrDone(const Waitable& w, const Context& ctx, const asio::any_io_executor& ex) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto reg = ctx.OnDone(
      [signal, ex] { asio::post(ex, [signal] { signal->emit(asio::cancellation_type::terminal); }); });
  co_await w.async_wait(
      asio::bind_cancellation_slot(signal->slot(), asio::experimental::as_tuple(asio::use_awaitable)));
}

}  // namespace ombrix::async
