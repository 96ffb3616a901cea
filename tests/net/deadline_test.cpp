#include "net/deadline.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <vector>

namespace ombrix::net::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Deadlines of one context share one timer: each must still run at its own time, in time order
// whatever the order they were made in, and one that goes away early must neither run nor hold
// up the ones after it.
TEST(DeadlineTest, RunInTimeOrderAndNotWhenGoneEarly) {
  asio::io_context io;
  const auto start = Clock::now();
  std::vector<int> order;
  std::vector<Clock::duration> when(5);
  auto make = [&](int n, Clock::duration after) {
    return std::make_unique<Deadline>(io.get_executor(), start + after, [&, n] {
      order.push_back(n);
      when[n] = Clock::now() - start;
    });
  };
  auto d1 = make(1, 90ms);
  auto d2 = make(2, 30ms);
  auto gone_first = make(0, 10ms);  // earlier than all: the timer is set for it, then it goes
  auto d3 = make(3, 60ms);
  auto gone_later = make(4, 45ms);
  gone_first.reset();
  // Goes while linked between two others, after the first of them has run.
  asio::steady_timer t(io, start + 40ms);
  t.async_wait([&](std::error_code) { gone_later.reset(); });
  io.run();

  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
  EXPECT_GE(when[2], 30ms);
  EXPECT_GE(when[3], 60ms);
  EXPECT_GE(when[1], 90ms);
  EXPECT_TRUE(d1->Expired());
  EXPECT_TRUE(d2->Expired());
  EXPECT_TRUE(d3->Expired());
}

TEST(DeadlineTest, ContextsKeepTheirOwnDeadlines) {
  asio::io_context a, b;
  bool ran_a = false, ran_b = false;
  Deadline da(a.get_executor(), Clock::now() + 10ms, [&] { ran_a = true; });
  Deadline db(b.get_executor(), Clock::now() + 10ms, [&] { ran_b = true; });
  a.run();
  EXPECT_TRUE(ran_a);
  EXPECT_FALSE(ran_b);  // b's timer belongs to b and waits for b to run
  EXPECT_FALSE(db.Expired());
  b.run();
  EXPECT_TRUE(ran_b);
}

// With no deadline left, nothing of the wheel keeps run() from returning (as a timer cancelled by
// its owner would not).
TEST(DeadlineTest, RunReturnsOnceNoneIsLeft) {
  asio::io_context io;
  auto d = std::make_unique<Deadline>(io.get_executor(), Clock::now() + 3s, [] {});
  asio::post(io, [&] { d.reset(); });
  const auto start = Clock::now();
  io.run();
  EXPECT_LT(Clock::now() - start, 1s);
}

// A Deadline in a coroutine frame may outlive its context when the context is destroyed with the
// frame still pending; its destructor then finds nothing to unlink.
TEST(DeadlineTest, OutlivesItsContext) {
  auto io = std::make_unique<asio::io_context>();
  bool ran = false;
  auto d = std::make_unique<Deadline>(io->get_executor(), Clock::now() + 1h, [&] { ran = true; });
  io.reset();
  EXPECT_FALSE(d->Expired());
  d.reset();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ombrix::net::detail
