/*
 * Tests Picker<int>. WithTimeout returns a picker and its derived context, Go starts tasks on
 * given executors, Wait gives the first successful value or none, and Error gives the first
 * failure a task returned. Wait returns only after every task has ended, and it cancels the
 * derived context on its way out. Dropping the picker also ends that context.
 */
#include "async/picker.h"

#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>

#include "async/runtime.h"

namespace ombrix::async {
namespace {

using namespace std::chrono_literals;
using IntPicker = Picker<int>;

// Runs the awaitable on the runtime and blocks for up to 30 s. It aborts on timeout because there
// is no T to return.
template <class T>
T RunOn(async::Runtime& rt, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(rt.Next(), std::move(a), asio::use_future);
  if (fut.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish";
    std::abort();
  }
  return fut.get();
}

// A task that only ends when its context does, reporting the context's error.
asio::awaitable<Result<int>> UntilDone(async::Context ctx) {
  // The task ends only when the context ends, and it returns the context's error as a failed
  // Result.
  co_await ctx.async_wait(asio::use_awaitable);
  co_return ctx.Err();
}

TEST(Picker, FirstSuccessWinsAndCancelsTheRest) {
  async::Runtime rt(4);
  // The hour-long limit is never reached here; it only gives the picker a deadline.
  auto [p, ctx] = IntPicker::WithTimeout(async::Context::Background(), 1h);
  std::atomic<int> losers_stopped{0};
  for (int i = 0; i < 3; ++i) {
    p->Go(
        [&](async::Context c) -> asio::awaitable<Result<int>> {
          auto r = co_await UntilDone(c);
          losers_stopped.fetch_add(1);
          co_return r;
        },
        rt.Next());
  }
  // A task that takes no Context and succeeds at once, so it beats the three waiting tasks.
  p->Go([]() -> asio::awaitable<Result<int>> { co_return 7; }, rt.Next());
  auto got = RunOn(rt, p->Wait());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
  // Wait returned only after every loser had stopped on the cancellation.
  EXPECT_EQ(losers_stopped.load(), 3);
  EXPECT_TRUE(ctx.Done());
  // The losers returned the cancellation as their own failure, so that is the error the picker
  // keeps.
  EXPECT_EQ(p->Error().Text(), "context canceled");
}

TEST(Picker, OnlyTheFirstOfManySimultaneousSuccessesIsKept) {
  async::Runtime rt(4);
  auto [p, ctx] = IntPicker::WithTimeout(async::Context::Background(), 1h);
  std::atomic<int> finished{0};
  // 200 tasks spread over four threads, all succeeding at about the same time. Only one value is
  // kept, but Wait still waits for all 200 to finish.
  for (int i = 1; i <= 200; ++i) {
    p->Go(
        [i, &finished]() -> asio::awaitable<Result<int>> {
          finished.fetch_add(1);
          co_return i;
        },
        rt.Next());
  }
  auto got = RunOn(rt, p->Wait());
  ASSERT_TRUE(got);
  EXPECT_GE(*got, 1);
  EXPECT_LE(*got, 200);
  EXPECT_EQ(finished.load(), 200);
  // No task failed, so Error is empty even though the derived context was cancelled.
  EXPECT_TRUE(p->Error().ok());
}

TEST(Picker, AllFailedGivesNoneAndTheFirstError) {
  async::Runtime rt(2);
  auto [p, ctx] = IntPicker::WithTimeout(async::Context::Background(), 1h);
  const Error e1 = Error::New("i/o timeout");
  const Error e2 = Error::New("server failure: REFUSED");
  p->Go([&]() -> asio::awaitable<Result<int>> { co_return e1; }, rt.Next());
  // Wait can be called again after more Go calls on the same picker. The second task's failure
  // arrives after e1 was recorded.
  EXPECT_FALSE(RunOn(rt, p->Wait()));
  // A later failure never replaces the first error.
  p->Go([&]() -> asio::awaitable<Result<int>> { co_return e2; }, rt.Next());
  EXPECT_FALSE(RunOn(rt, p->Wait()));
  EXPECT_TRUE(p->Error().Is(e1));
  EXPECT_EQ(p->Error().Text(), "i/o timeout");
}

TEST(Picker, TimeLimitEndsTheRace) {
  async::Runtime rt(2);
  // Both tasks wait forever, so only the 30 ms deadline can end them.
  auto [p, ctx] = IntPicker::WithTimeout(async::Context::Background(), 30ms);
  p->Go(UntilDone, rt.Next());
  p->Go(UntilDone, rt.Next());
  EXPECT_FALSE(RunOn(rt, p->Wait()));
  EXPECT_EQ(p->Error().Text(), "context deadline exceeded");
  EXPECT_TRUE(p->Error().IsTimeout());
}

TEST(Picker, ParentCancellationReachesTasks) {
  async::Runtime rt(2);
  auto [parent, cancel_parent] = async::WithCancel(async::Context::Background());
  auto [p, ctx] = IntPicker::WithTimeout(parent, 1h);
  p->Go(UntilDone, rt.Next());
  // The parent is cancelled after the task started, and the cancel reaches the task through the
  // picker's derived context.
  cancel_parent();
  EXPECT_FALSE(RunOn(rt, p->Wait()));
  EXPECT_TRUE(p->Error().Is(async::Canceled()));
}

TEST(Picker, WaitWithoutTasksAndClose) {
  async::Runtime rt(1);
  {
    auto [p, ctx] = IntPicker::WithTimeout(async::Context::Background(), 1h);
    // With no tasks, Wait returns none at once.
    EXPECT_FALSE(RunOn(rt, p->Wait()));
    EXPECT_TRUE(ctx.Done());  // Wait cancels the derived context on its way out
    EXPECT_TRUE(p->Error().ok());
  }
  {
    auto [p, ctx] = IntPicker::WithTimeout(async::Context::Background(), 1h);
    p->Close();
    p->Close();  // idempotent
    EXPECT_EQ(ctx.Err().Text(), "context canceled");
  }
  {
    // Dropping the picker releases its context as well.
    async::Context ctx;
    {
      // Only the context is copied out; the picker inside `made` is destroyed at the end of this
      // block.
      auto made = IntPicker::WithTimeout(async::Context::Background(), 1h);
      ctx = made.second;
    }
    EXPECT_TRUE(ctx.Done());
  }
}

}  // namespace
}  // namespace ombrix::async
