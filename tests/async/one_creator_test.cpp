#include "async/one_creator.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "async/runtime.h"

namespace ombrix::async {
namespace {

using namespace std::chrono_literals;
using Ptr = std::shared_ptr<int>;
using Creator = OneCreator<Ptr>;

// A creation that waits for `release`, counts itself and gives `value` (an error when null).
struct Script {
  Event release;
  std::atomic<int> runs{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> throws{false};

  auto Create() {
    return [this](Context) -> asio::awaitable<Result<Ptr>> {
      runs.fetch_add(1);
      co_await release.async_wait(asio::use_awaitable);
      if (throws) throw std::runtime_error("boom");
      if (fail) co_return Error::New("dial failed");
      co_return std::make_shared<int>(runs.load());
    };
  }
};

using Call = std::future<std::optional<Creator::Got>>;

Call Start(Runtime& rt, Creator& c, Script& s, Context ctx = {},
           std::optional<Clock::time_point> give_up = {}) {
  return asio::co_spawn(
      rt.Next(),
      [](Creator& c, Script& s, Context ctx,
         std::optional<Clock::time_point> give_up) -> asio::awaitable<std::optional<Creator::Got>> {
        auto got = co_await c.Get(std::move(ctx), s.Create(), give_up);
        co_return std::optional<Creator::Got>(std::move(got));
      }(c, s, std::move(ctx), give_up),
      asio::use_future);
}

Creator::Got Wait(Call& f) {
  if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("no result arrived");
  return *f.get();
}

TEST(OneCreator, ManyCallersShareOneCreation) {
  Runtime rt(4);
  Creator c;
  Script s;
  std::vector<Call> calls;
  for (int i = 0; i < 64; ++i) calls.push_back(Start(rt, c, s));
  s.release.Fire();
  Ptr first;
  for (auto& f : calls) {
    auto got = Wait(f);
    ASSERT_TRUE(got.value.ok());
    if (!first) first = *got.value;
    EXPECT_EQ(*got.value, first);
  }
  EXPECT_EQ(s.runs.load(), 1);
  auto again = Start(rt, c, s);
  auto got = Wait(again);
  EXPECT_TRUE(got.at_hand);
  EXPECT_EQ(*got.value, first);
  EXPECT_EQ(s.runs.load(), 1);
}

TEST(OneCreator, AFailedCreationReachesItsWaitersAndTheNextCallerCreatesAnew) {
  Runtime rt(1);  // one thread: every caller has come before the creation ends
  Creator c;
  Script s;
  s.fail = true;
  std::vector<Call> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(Start(rt, c, s));
  asio::post(rt.Next(), [&] { s.release.Fire(); });
  for (auto& f : calls) {
    auto got = Wait(f);
    ASSERT_FALSE(got.value.ok());
    EXPECT_EQ(got.value.error().Text(), "dial failed");
  }
  EXPECT_EQ(s.runs.load(), 1);
  EXPECT_EQ(c.Current(), nullptr);
  s.fail = false;
  auto next = Start(rt, c, s);
  auto got = Wait(next);
  ASSERT_TRUE(got.value.ok());
  EXPECT_FALSE(got.at_hand);
  EXPECT_EQ(s.runs.load(), 2);
}

// A waiter leaves at the end of its own context or at its own limit; the creation goes on and its
// value is at hand afterwards.
TEST(OneCreator, WaitersGiveUpAloneAndTheCreationGoesOn) {
  Runtime rt(2);
  Creator c;
  Script s;
  auto creator = Start(rt, c, s);
  while (s.runs.load() == 0) std::this_thread::yield();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto cancelled = Start(rt, c, s, ctx);
  auto limited = Start(rt, c, s, {}, Clock::now() + 20ms);
  cancel();
  auto a = Wait(cancelled);
  ASSERT_FALSE(a.value.ok());
  EXPECT_TRUE(a.value.error().Is(Canceled()));
  auto b = Wait(limited);
  ASSERT_FALSE(b.value.ok());
  EXPECT_TRUE(b.value.error().Is(ErrCreationWaitLimit()));
  EXPECT_EQ(creator.wait_for(0s), std::future_status::timeout);
  s.release.Fire();
  auto made = Wait(creator);
  ASSERT_TRUE(made.value.ok());
  EXPECT_EQ(c.Current(), *made.value);
  EXPECT_EQ(s.runs.load(), 1);
}

TEST(OneCreator, ACreationEndedByAnExceptionWakesItsWaiters) {
  Runtime rt(2);
  Creator c;
  Script s;
  s.throws = true;
  auto creator = Start(rt, c, s);
  while (s.runs.load() == 0) std::this_thread::yield();
  auto waiter = Start(rt, c, s);
  while (c.WaitersForTest() < 1) std::this_thread::yield();  // a waiter, not a second creator
  s.release.Fire();
  EXPECT_THROW(Wait(creator), std::runtime_error);
  auto got = Wait(waiter);
  ASSERT_FALSE(got.value.ok());
  EXPECT_EQ(got.value.error().Text(), "creation ended by an exception");
  s.throws = false;
  auto next = Start(rt, c, s);
  EXPECT_TRUE(Wait(next).value.ok());
}

// "Replace this one because it failed": only the value that failed is taken out, once; a value
// that another caller made meanwhile stays.
TEST(OneCreator, DropTakesOutOnlyTheValueThatFailed) {
  Runtime rt(1);
  Creator c;
  Script s;
  s.release.Fire();
  auto first = Start(rt, c, s);
  const Ptr v1 = *Wait(first).value;
  int under_lock = 0;
  auto count = [&](const Ptr&) { ++under_lock; };
  EXPECT_EQ(c.Drop(std::make_shared<int>(99), count), nullptr);
  EXPECT_EQ(c.Current(), v1);
  EXPECT_EQ(c.Drop(v1, count), v1);
  EXPECT_EQ(c.Drop(v1, count), nullptr);
  EXPECT_EQ(under_lock, 1);
  auto second = Start(rt, c, s);
  const Ptr v2 = *Wait(second).value;
  EXPECT_NE(v2, v1);
  EXPECT_EQ(c.Drop(nullptr), v2);  // whatever is at hand
  EXPECT_EQ(c.Current(), nullptr);
}

TEST(OneCreator, AValueThatIsNoLongerUsableIsNotAtHand) {
  Runtime rt(1);
  Creator c([](const Ptr& p) { return *p != 0; });
  Script s;
  s.release.Fire();
  auto first = Start(rt, c, s);
  const Ptr v1 = *Wait(first).value;
  *v1 = 0;  // e.g. a connection that has ended
  EXPECT_EQ(c.Current(), nullptr);
  auto second = Start(rt, c, s);
  auto got = Wait(second);
  EXPECT_FALSE(got.at_hand);
  EXPECT_NE(*got.value, v1);
  EXPECT_EQ(s.runs.load(), 2);
}

}  // namespace
}  // namespace ombrix::async

namespace ombrix::async {
namespace {

// What an abandoned creation makes was made where it is of no use: its context says so, and the
// value is not kept for later callers, who create anew.
TEST(OneCreator, AbandonedCreationIsCancelledAndNotKept) {
  Runtime rt(2);
  Creator c;
  Script s;
  std::promise<Context> seen;
  auto first = asio::co_spawn(
      rt.Next(),
      [&]() -> asio::awaitable<std::optional<Creator::Got>> {
        auto got = co_await c.Get({}, [&](Context ctx) -> asio::awaitable<Result<Ptr>> {
          seen.set_value(ctx);
          co_await s.release.async_wait(asio::use_awaitable);
          co_return std::make_shared<int>(1);
        });
        co_return std::optional<Creator::Got>(std::move(got));
      },
      asio::use_future);
  auto ctx = seen.get_future();
  ASSERT_EQ(ctx.wait_for(30s), std::future_status::ready);
  const Context creation = ctx.get();
  EXPECT_FALSE(creation.Done());
  c.Abandon();
  EXPECT_TRUE(creation.Done());
  s.release.Fire();
  auto got = Wait(first);
  ASSERT_TRUE(got.value.ok());  // the creator keeps what it made for itself
  EXPECT_EQ(c.Current(), nullptr);
  auto next = Start(rt, c, s);
  auto again = Wait(next);
  ASSERT_TRUE(again.value.ok());
  EXPECT_FALSE(again.at_hand);
  EXPECT_EQ(s.runs.load(), 1);  // the Script's own creation ran for the first time now
  c.Abandon();                  // nothing in progress: nothing happens
  EXPECT_EQ(c.Current(), *again.value);
}

}  // namespace
}  // namespace ombrix::async
