/*
 * Tests Group<T>. DoChan(key, fn, executor) starts fn unless a call with the same key is already
 * in flight, in which case the caller joins it. Each caller gets its own Chan whose Receive yields
 * val, err and shared. InFlight tells whether a key is still running, and the key is freed before
 * results are delivered. The tests check that concurrent callers share one run, that errors travel
 * as results, that different keys run independently, and that an exception in fn ends the process
 * with a panic message.
 */
#include "async/singleflight.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "async/runtime.h"

namespace ombrix::async {
namespace {

using namespace std::chrono_literals;
using IntGroup = Group<int>;
using Out = std::pair<int, Error>;

// Receives a slot's value on the runtime; a bounded wait so a lost result fails instead of hanging.
IntGroup::Result Receive(async::Runtime& rt, const IntGroup::Chan& ch) {
  // On timeout the test records a failure and returns a default Result, so the test goes on and
  // reports the wrong values instead of hanging.
  auto fut = asio::co_spawn(rt.Next(), ch.Receive(), asio::use_future);
  if (fut.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "no result arrived";
    return {};
  }
  return fut.get();
}

TEST(SingleFlight, ConcurrentCallersShareOneExecution) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  async::Runtime rt(4);
  IntGroup g;
  std::atomic<int> runs{0};
  // Every run of the function waits on this event, so all 1000 DoChan calls arrive while the first
  // run is still going and join it.
  async::Event release;

  std::vector<IntGroup::Chan> kept;
  std::mutex kept_mu;
  std::latch start(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        // Four plain threads make 250 calls each, 1000 in all, all on key "k". The function given
        // by every call after the first is never run.
        auto ch = g.DoChan(
            "k",
            [&]() -> asio::awaitable<Out> {
              runs.fetch_add(1);
              co_await release.async_wait(asio::use_awaitable);
              co_return Out{42, {}};
            },
            rt.Next());
        std::lock_guard lk(kept_mu);
        kept.push_back(ch);
      }
    });
  }
  for (auto& c : callers) c.join();
  // The callers are done but the function is still held by `release`, so the key is still in
  // flight.
  EXPECT_TRUE(g.InFlight("k"));
  release.Fire();

  ASSERT_EQ(kept.size(), static_cast<size_t>(kThreads * kPerThread));
  // Every tenth caller has not started waiting on its slot; the others must not be held up by
  // it, and its result is kept for it until it reads.
  for (size_t i = 0; i < kept.size(); ++i) {
    // Every tenth slot is skipped here and read only in the loop below.
    if (i % 10 == 0) continue;
    auto r = Receive(rt, kept[i]);
    EXPECT_EQ(r.val, 42);
    EXPECT_TRUE(r.err.ok());
    // With 1000 callers on one run, every caller, the first included, sees shared set.
    EXPECT_TRUE(r.shared);
  }
  for (size_t i = 0; i < kept.size(); i += 10) {
    auto r = Receive(rt, kept[i]);
    EXPECT_EQ(r.val, 42);
    EXPECT_TRUE(r.shared);
  }
  EXPECT_EQ(runs.load(), 1);
  // Once the run has finished, the key is forgotten.
  EXPECT_FALSE(g.InFlight("k"));
}

TEST(SingleFlight, LoneCallerIsNotShared) {
  async::Runtime rt(2);
  IntGroup g;
  auto r = Receive(rt, g.DoChan(
                           "k",
                           []() -> asio::awaitable<Out> {
                             co_return Out{1, {}};
                           },
                           rt.Next()));
  EXPECT_EQ(r.val, 1);
  // Only one caller joined the run, so its result is not marked shared.
  EXPECT_FALSE(r.shared);
}

TEST(SingleFlight, ErrorsAreDeliveredAsResults) {
  async::Runtime rt(2);
  IntGroup g;
  const Error boom = Error::New("upstream failed");
  auto r = Receive(rt, g.DoChan(
                           "k",
                           [&]() -> asio::awaitable<Out> {
                             // An error is part of the function's return value and reaches the
                             // caller as `err`; it is not thrown.
                             co_return Out{0, boom};
                           },
                           rt.Next()));
  EXPECT_TRUE(r.err.Is(boom));
  EXPECT_EQ(r.err.Text(), "upstream failed");
}

TEST(SingleFlight, FinishedCallsAreForgotten) {
  async::Runtime rt(2);
  IntGroup g;
  int f1_runs = 0;
  int f2_runs = 0;
  auto r1 = Receive(rt, g.DoChan(
                            "k",
                            [&]() -> asio::awaitable<Out> {
                              ++f1_runs;
                              co_return Out{1, {}};
                            },
                            rt.Next()));
  // Forgotten before delivery: by the time a result arrives, the key is free again.
  EXPECT_FALSE(g.InFlight("k"));
  // Because "k" was freed, this call runs its own function instead of joining the finished one.
  auto r2 = Receive(rt, g.DoChan(
                            "k",
                            [&]() -> asio::awaitable<Out> {
                              ++f2_runs;
                              co_return Out{2, {}};
                            },
                            rt.Next()));
  EXPECT_EQ(r1.val, 1);
  EXPECT_EQ(r2.val, 2);
  EXPECT_EQ(f1_runs, 1);
  EXPECT_EQ(f2_runs, 1);
}

TEST(SingleFlight, DifferentKeysRunConcurrently) {
  // Each function waits for the other to have started: run one after the other, they never finish.
  async::Runtime rt(2);
  IntGroup g;
  async::Event a_started, b_started;
  auto fa = g.DoChan(
      "a",
      [&]() -> asio::awaitable<Out> {
        a_started.Fire();
        co_await b_started.async_wait(asio::use_awaitable);
        co_return Out{1, {}};
      },
      rt.At(0));
  auto fb = g.DoChan(
      "b",
      [&]() -> asio::awaitable<Out> {
        b_started.Fire();
        co_await a_started.async_wait(asio::use_awaitable);
        co_return Out{2, {}};
      },
      rt.At(0));  // the same thread: concurrency comes from the tasks, not from threads
  // Both results arrive only because the two functions ran interleaved on the one thread.
  EXPECT_EQ(Receive(rt, fa).val, 1);
  EXPECT_EQ(Receive(rt, fb).val, 2);
}

TEST(SingleFlight, SharedValueIsTheSameObject) {
  async::Runtime rt(2);
  Group<std::shared_ptr<const int>> g;
  using SOut = std::pair<std::shared_ptr<const int>, Error>;
  async::Event release;
  auto fn = [&]() -> asio::awaitable<SOut> {
    co_await release.async_wait(asio::use_awaitable);
    co_return SOut{std::make_shared<const int>(5), {}};
  };
  // Both calls use the same key, so the second joins the first and fn builds a single int.
  auto c1 = g.DoChan("k", fn, rt.Next());
  auto c2 = g.DoChan("k", fn, rt.Next());
  release.Fire();
  // The future's get has no time bound here, unlike Receive.
  auto r1 = asio::co_spawn(rt.Next(), c1.Receive(), asio::use_future).get();
  auto r2 = asio::co_spawn(rt.Next(), c2.Receive(), asio::use_future).get();
  // Both callers hold the very same pointer, not two equal copies.
  EXPECT_EQ(r1.val.get(), r2.val.get());
  EXPECT_TRUE(r1.shared);
  EXPECT_TRUE(r2.shared);
}

TEST(SingleFlightDeathTest, ExceptionInFunctionEndsTheProcess) {
  // The threadsafe style runs the statement in a fresh run of the test binary instead of a plain
  // fork, which gtest advises when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context io;
        IntGroup g;
        auto ch = g.DoChan(
            "k",
            []() -> asio::awaitable<Out> {
              // The co_return after the throw is never reached; it only makes the lambda a
              // coroutine. The exception's text appears at the end of the expected panic message.
              throw std::runtime_error("boom");
              co_return Out{};
            },
            io.get_executor());
        io.run();
        // Not reached: had the process survived, the waiter must still have nothing.
        std::fprintf(stderr, "survived ready=%d\n", ch.Ready());
      },
      "panic: singleflight: boom");
}

}  // namespace
}  // namespace ombrix::async
