/*
 * Tests BatchExchange, which asks every given client for one query at once and keeps the first
 * usable reply. The upstreams are FakeClients with scripted delays and answers, run on a
 * three-thread runtime. REFUSED and SERVFAIL count as failures, while NXDOMAIN is usable; the
 * losing clients' exchanges are cancelled. When every client fails, the error names the first
 * failure and still matches it. The tests also cover the cache flag, a fixed-answer client that
 * cuts the race short, rate-limited warnings per upstream, local answers from a disable-types
 * wrapper, and AsyncExchange delivering into a slot.
 */
#include "dns/resolver/batch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "async/runtime.h"
#include "cache/clock.h"
#include "dns/dns_test_util.h"
#include "dns/upstream/disable_types.h"
#include "dns/upstream/rcode.h"
#include "dnsmsg/util.h"

namespace ombrix::dns {
namespace {

using namespace std::chrono_literals;
using testutil::ARecord;
using testutil::FailWith;
using testutil::FakeClient;
using testutil::QueryPtr;
using testutil::ReplyWith;
using testutil::RunSync;

std::shared_ptr<FakeClient> Fake(const char* addr, std::chrono::milliseconds delay, FakeClient::Answer a) {
  return std::make_shared<FakeClient>(addr, delay, std::move(a));
}

class Batch : public ::testing::Test {
 protected:
  // Three runtime threads let the fakes' timers and the race's own task run side by side.
  async::Runtime rt_{3};
  // Asks an A query (type 1) for example.com and blocks until BatchExchange completes on one
  // runtime executor.
  BatchResult Race(std::vector<ClientPtr> clients, async::Context ctx = {}) {
    return RunSync(rt_.Next(),
                   BatchExchange(std::move(ctx), std::move(clients), QueryPtr("example.com.", 1)));
  }
};

TEST_F(Batch, FastestUsableReplyWinsAndLosersAreCancelled) {
  auto slow = Fake("udp://192.0.2.1:53", 2000ms, ReplyWith(0, {ARecord("example.com.", {1, 1, 1, 1})}));
  auto fast = Fake("udp://192.0.2.2:53", 10ms, ReplyWith(0, {ARecord("example.com.", {2, 2, 2, 2})}));
  const auto start = std::chrono::steady_clock::now();
  testutil::LogCapture logs;
  auto r = Race({slow, fast});
  // The slow fake would need 2000 ms; finishing under 1500 ms shows the race did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // Only the upstream whose reply is used is named.
  EXPECT_EQ(logs.Take(log::LogLevel::kInfo),
            (std::vector<std::string>{"[DNS] resolve example.com A from udp://192.0.2.2:53"}));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  // Replies that come from an upstream are marked cacheable.
  EXPECT_TRUE(r.cache);
  EXPECT_EQ(dnsmsg::MsgToLogString(*r.msg), "[2.2.2.2] A");
  // Wait() returns only after every task finished, so the loser has seen its cancellation.
  EXPECT_TRUE(slow->cancelled.load());
}

TEST_F(Batch, ServerFailuresLoseToALaterAnswer) {
  auto refused = Fake("udp://192.0.2.1:53", 0ms, ReplyWith(dnsmsg::kRcodeRefused));
  // The refused and servfail replies arrive at 0 ms, yet the race keeps waiting and the ok reply
  // at 100 ms wins.
  auto servfail = Fake("udp://192.0.2.3:53", 0ms, ReplyWith(dnsmsg::kRcodeServerFailure));
  auto ok = Fake("udp://192.0.2.2:53", 100ms, ReplyWith(0, {ARecord("example.com.", {2, 2, 2, 2})}));
  testutil::LogCapture logs;
  auto r = Race({refused, servfail, ok});
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.msg->rcode, dnsmsg::kRcodeSuccess);
  // Only the usable reply is logged as an answer.
  EXPECT_EQ(logs.Take(log::LogLevel::kDebug),
            (std::vector<std::string>{"[DNS] example.com --> [2.2.2.2] A from udp://192.0.2.2:53"}));
}

TEST_F(Batch, NxdomainIsAUsableReply) {
  auto nx = Fake("udp://192.0.2.1:53", 10ms, ReplyWith(dnsmsg::kRcodeNameError));
  auto ok = Fake("udp://192.0.2.2:53", 1000ms, ReplyWith(0, {ARecord("example.com.", {2, 2, 2, 2})}));
  auto r = Race({nx, ok});
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.msg->rcode, dnsmsg::kRcodeNameError);
  // NXDOMAIN at 10 ms ends the race, so the 1000 ms client is cancelled.
  EXPECT_TRUE(ok->cancelled.load());
}

TEST_F(Batch, AllFailedKeepsTheFirstErrorReachable) {
  const Error timeout = Error::FromCode(std::make_error_code(std::errc::timed_out), "i/o timeout");
  auto a = Fake("udp://192.0.2.1:53", 0ms, FailWith(timeout));
  auto b = Fake("udp://192.0.2.2:53", 50ms, FailWith(Error::New("connection refused")));
  auto r = Race({a, b});
  EXPECT_EQ(r.msg, nullptr);
  EXPECT_EQ(r.err.Text(), "all DNS requests failed, first error: i/o timeout");
  // The wrapped error keeps the first failure's identity, so timeout checks still see it.
  EXPECT_TRUE(r.err.Is(timeout));
  EXPECT_TRUE(r.err.IsTimeout());

  auto refused = Race({Fake("udp://192.0.2.1:53", 0ms, ReplyWith(dnsmsg::kRcodeRefused))});
  // A failing rcode becomes an error whose text is "server failure: " followed by the rcode name.
  EXPECT_EQ(refused.err.Text(), "all DNS requests failed, first error: server failure: REFUSED");
  auto servfail = Race({Fake("udp://192.0.2.1:53", 0ms, ReplyWith(dnsmsg::kRcodeServerFailure))});
  EXPECT_EQ(servfail.err.Text(), "all DNS requests failed, first error: server failure: SERVFAIL");

  auto none = Race({});
  EXPECT_EQ(none.err.Text(), "all DNS requests failed");
  // With no clients, the error carries no "first error" part and the result stays cacheable.
  EXPECT_TRUE(none.cache);
}

// A group of one is asked in the caller's task when the caller's context already ends within the
// race's limit; the outcome must be the same as through the race.
TEST_F(Batch, GroupOfOneGivesTheSameOutcomeInPlaceAndThroughTheRace) {
  const Error timeout = Error::FromCode(std::make_error_code(std::errc::timed_out), "i/o timeout");
  struct Case {
    const char* name;
    FakeClient::Answer answer;
    std::string want_err;  // empty: a reply
  } cases[] = {
      {"answer", ReplyWith(0, {ARecord("example.com.", {2, 2, 2, 2})}), ""},
      {"nxdomain", ReplyWith(dnsmsg::kRcodeNameError), ""},
      {"refused", ReplyWith(dnsmsg::kRcodeRefused),
       "all DNS requests failed, first error: server failure: REFUSED"},
      {"error", FailWith(timeout), "all DNS requests failed, first error: i/o timeout"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limited context has a deadline, while Background has none. Running both contexts covers
    // the in-place path and the race path.
    auto [limited, cancel] = async::WithTimeout(async::Context::Background(), kDefaultDnsTimeout);
    for (const async::Context& ctx : {async::Context::Background(), limited}) {
      auto r = Race({Fake("udp://192.0.2.1:53", 0ms, c.answer)}, ctx);
      EXPECT_TRUE(r.cache);
      if (c.want_err.empty()) {
        ASSERT_TRUE(r.err.ok()) << r.err.Text();
        ASSERT_NE(r.msg, nullptr);
      } else {
        EXPECT_EQ(r.msg, nullptr);
        EXPECT_EQ(r.err.Text(), c.want_err);
      }
    }
    // Releases the timeout's resources before the next case.
    cancel();
  }
  // The first error stays reachable, and a context that ends mid-exchange ends it at once.
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 50ms);
  const auto start = std::chrono::steady_clock::now();
  // The fake would answer after 60 s; the 50 ms deadline must end the exchange well within the 2 s
  // bound.
  auto r = Race({Fake("udp://192.0.2.1:53", 60000ms, ReplyWith(0))}, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.err.Text(), "all DNS requests failed, first error: context deadline exceeded");
  EXPECT_TRUE(r.err.Is(async::DeadlineExceeded()));
  cancel();
}

TEST_F(Batch, CallerCancellationEndsTheRaceWithTheContextError) {
  auto hang = Fake("udp://192.0.2.1:53", 60000ms, ReplyWith(0));
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  auto fut =
      asio::co_spawn(rt_.Next(), BatchExchange(ctx, {hang}, QueryPtr("example.com.", 1)), asio::use_future);
  ASSERT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  auto r = fut.get();
  EXPECT_EQ(r.err.Text(), "all DNS requests failed, first error: context canceled");
  EXPECT_TRUE(r.err.Is(async::Canceled()));
}

TEST_F(Batch, FixedAnswerClientShortCutsWithoutCaching) {
  auto plain = Fake("udp://192.0.2.1:53", 60000ms, ReplyWith(0));
  // This client always answers NXDOMAIN itself. Its reply is not cached, and no client after it in
  // the list is asked.
  auto fixed = NewRcodeClient("name_error");
  ASSERT_TRUE(fixed.ok());
  auto after = Fake("udp://192.0.2.2:53", 0ms, ReplyWith(0));
  const auto start = std::chrono::steady_clock::now();
  auto r = Race({plain, *fixed, after});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(r.err.ok());
  EXPECT_FALSE(r.cache);
  EXPECT_EQ(r.msg->rcode, dnsmsg::kRcodeNameError);
  EXPECT_EQ(after->calls.load(), 0);  // clients after the fixed one are never asked
  // The plain client's exchange is cancelled on the way out.
  EXPECT_TRUE(plain->WaitCancelled(5s));
}

// A failing upstream is named at warning level at most once per interval per upstream, the next
// line counting the failures left out; losers cut short by the winner are not failures.
TEST_F(Batch, FailingUpstreamsAreWarnedAboutAtMostOncePerInterval) {
  // A fake wall clock makes the warning interval advance only through clock.Advance.
  cache::ScopedFakeClock clock(cache::WallClock::time_point(std::chrono::seconds(1'900'000'000)));
  auto down = Fake("udp://192.0.2.71:53", 0ms, FailWith(Error::New("connection refused")));
  auto refused = Fake("udp://192.0.2.72:53", 0ms, ReplyWith(dnsmsg::kRcodeRefused));
  auto ok = Fake("udp://192.0.2.73:53", 50ms, ReplyWith(0, {ARecord("example.com.", {2, 2, 2, 2})}));
  auto loser = Fake("udp://192.0.2.74:53", 60000ms, ReplyWith(0));
  // Runs the given number of races, moving the clock 3 s after each one. The warning lines are
  // sorted because the two upstreams may log in either order.
  auto warnings = [&](int races) {
    testutil::LogCapture logs;
    for (int i = 0; i < races; ++i) {
      EXPECT_TRUE(Race({down, refused, ok, loser}).err.ok());
      clock.Advance(3s);
    }
    auto lines = logs.Take(log::LogLevel::kWarning);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // Races at 0, 3 and 6 s log each failing upstream only once. The cancelled 60 s loser never
  // appears.
  EXPECT_EQ(warnings(3),
            (std::vector<std::string>{"[DNS] upstream udp://192.0.2.71:53 failed: connection refused",
                                      "[DNS] upstream udp://192.0.2.72:53 failed: server failure: "
                                      "REFUSED"}));
  // The race at 9 s is still inside the interval, so nothing is logged.
  EXPECT_EQ(warnings(1), std::vector<std::string>{});  // 9 s after the first lines
  // The race at 12 s logs again and counts the three failures left out, from the races at 3, 6 and
  // 9 s.
  EXPECT_EQ(warnings(1), (std::vector<std::string>{
                             "[DNS] upstream udp://192.0.2.71:53 failed: connection refused (3 more failures "
                             "of it not logged)",
                             "[DNS] upstream udp://192.0.2.72:53 failed: server failure: REFUSED (3 more "
                             "failures of it not logged)"}));
}

// An answer that a disable-* client makes itself names no upstream.
TEST_F(Batch, LocalAnswerOfADisabledTypeNamesNoUpstream) {
  auto inner = Fake("udp://192.0.2.75:53", 0ms, ReplyWith(0, {ARecord("example.com.", {2, 2, 2, 2})}));
  // With disable-ipv4 set, the A query is answered with an empty answer by the wrapper itself. The
  // inner client is never called, and no info line names an upstream.
  auto client = WrapClientWithDisableTypes(inner, {{"disable-ipv4", "true"}});
  testutil::LogCapture logs;
  auto r = Race({client});
  ASSERT_TRUE(r.err.ok());
  EXPECT_TRUE(r.msg->answer.empty());
  EXPECT_EQ(inner->calls.load(), 0);
  EXPECT_EQ(logs.Take(log::LogLevel::kInfo), std::vector<std::string>{});
}

TEST_F(Batch, AsyncExchangeDeliversIntoItsSlot) {
  auto ok = Fake("udp://192.0.2.2:53", 10ms, ReplyWith(0, {ARecord("example.com.", {2, 2, 2, 2})}));
  // AsyncExchange starts the race and returns at once. Receive() then waits for the result stored
  // in the slot.
  auto slot = AsyncExchange(rt_.Next(), {}, {ok}, QueryPtr("example.com.", 1));
  auto r = RunSync(rt_.Next(), slot.Receive());
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(dnsmsg::MsgToLogString(*r.msg), "[2.2.2.2] A");

  auto failed = AsyncExchange(rt_.Next(), {}, {}, QueryPtr("example.com.", 1));
  // An empty client list delivers the same plain failure text through the slot as through
  // BatchExchange.
  EXPECT_EQ(RunSync(rt_.Next(), failed.Receive()).err.Text(), "all DNS requests failed");
}

}  // namespace
}  // namespace ombrix::dns
