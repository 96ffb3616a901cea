/*
 * Tests Context and OneShot. A Context can be cancelled, given a deadline, derived from a parent,
 * watched through OnDone callbacks, or awaited from a coroutine on a Runtime. A cancel or deadline
 * flows from a parent to its children but never back up. OneShot keeps the first value sent and
 * hands it to a receiver that may arrive later. Waits on futures are bounded at five seconds, so a
 * lost wakeup fails the test instead of hanging it.
 */
#include "async/context.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <latch>
#include <thread>

#include "async/runtime.h"

namespace ombrix::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelReachesChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The grandchild has its own hour-long timer, yet it ends as soon as its parent is cancelled,
  // and it reports the cancel rather than a deadline.
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
  EXPECT_TRUE(grandchild.Err().Is(Canceled()));
  cancel_child();  // idempotent
  // Cancelling the parent after the child leaves the child's error unchanged.
  cancel_parent();
  EXPECT_EQ(child.Err(), Canceled());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  std::promise<void> ended;
  // The callback stays registered only while `reg` lives (see RegistrationRemovedOnDestruction);
  // if it were dropped, the wait below would time out.
  auto reg = ctx.OnDone([&] { ended.set_value(); });
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().IsTimeout());
  cancel();
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));  // the first reason stays
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1s);
  // The child asks for an hour but its parent ends in a second, so the child's deadline is clamped
  // to the parent's.
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  // A negative timeout makes a context that is already done when returned.
  auto [past, c3] = WithTimeout(Context::Background(), -1s);
  EXPECT_EQ(past.Err(), DeadlineExceeded());
}

TEST(Context, RegistrationRemovedOnDestruction) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    // `reg` is destroyed at the end of this block, so its callback never runs and only the kept
    // one adds 10.
    auto reg = ctx.OnDone([&] { ++calls; });
  }
  auto kept = ctx.OnDone([&] { calls += 10; });
  cancel();
  EXPECT_EQ(calls, 10);
}

TEST(Context, AwaitableWaitWakesCoroutineOnAnotherThread) {
  // With two threads, the coroutine waits on thread 0 while the main thread cancels.
  Runtime rt(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<std::error_code> woke;
  asio::co_spawn(
      rt.At(0),
      [&, c = ctx]() -> asio::awaitable<void> {
        // as_tuple hands the wait's error code back as a value instead of throwing, so a plain
        // cancel shows up as an empty (false) error code.
        auto [ec] = co_await c.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        woke.set_value(ec);
      },
      asio::detached);
  // Gives the coroutine a chance to start waiting, so the cancel usually finds a waiter to wake.
  std::this_thread::yield();
  cancel();
  auto f = woke.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

TEST(Context, LosingWaitIsCancelledByRace) {
  Runtime rt(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<int> which;
  asio::co_spawn(
      rt.At(0),
      [&, c = ctx]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        // The `||` operator runs both waits and cancels the one that loses; index 0 of the variant
        // means the 10 ms timer finished first.
        auto r = co_await (t.async_wait(asio::use_awaitable) || c.async_wait(asio::use_awaitable));
        which.set_value(static_cast<int>(r.index()));
      },
      asio::detached);
  auto f = which.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  cancel();  // the abandoned waiter is gone: nothing to wake
}

// The deadline thread sleeps until the earliest deadline; that context may be cancelled (and
// leave the queue) while it sleeps, and an earlier deadline then wakes it. Under AddressSanitizer
// this caught a wait on freed memory.
TEST(Context, EarliestDeadlineCancelledWhileWaiting) {
  // Repeated so that a cancel landing while the deadline thread sleeps is likely to happen at
  // least once.
  for (int i = 0; i < 100; ++i) {
    auto [late, cancel_late] = WithTimeout(Context::Background(), 10h);
    // A short deadline ending shows the thread has run; it then goes back to wait on `late`.
    auto [tick, cancel_tick] = WithTimeout(Context::Background(), 1ms);
    std::promise<void> ticked;
    auto tick_reg = tick.OnDone([&] { ticked.set_value(); });
    ASSERT_EQ(ticked.get_future().wait_for(5s), std::future_status::ready);
    // `late` leaves the queue while the thread sleeps on it; the earlier 5 h deadline then wakes
    // the thread, which must not touch `late` any more.
    cancel_late();
    auto [earlier, cancel_earlier] = WithTimeout(Context::Background(), 5h);
    cancel_earlier();
  }
  // A fresh short deadline must still fire, showing the deadline thread kept working through the
  // loop.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  std::promise<void> ended;
  auto reg = ctx.OnDone([&] { ended.set_value(); });
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
}

TEST(OneShot, FirstValueWinsAndReceiverMayComeLate) {
  OneShot<int> slot;
  EXPECT_TRUE(slot.Send(1));
  EXPECT_FALSE(slot.Send(2));
  Runtime rt(1);
  // The receive starts after the value was sent and still gets the first value, 1.
  auto v = asio::co_spawn(rt.At(0), slot.Receive(), asio::use_future);
  ASSERT_EQ(v.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(v.get(), 1);
}

TEST(OneShot, ManySendersOneValue) {
  OneShot<int> slot;
  // The latch releases all eight threads together, so their Sends race.
  std::latch go(8);
  std::vector<std::thread> ts;
  std::atomic<int> won{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      go.arrive_and_wait();
      if (slot.Send(i)) ++won;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(won.load(), 1);
  // The winning value stays in the slot for TryReceive.
  EXPECT_TRUE(slot.TryReceive().has_value());
}

}  // namespace
}  // namespace ombrix::async
