/*
 * Tests the plain DNS client over UDP and TCP. They cover the address it reports, real exchanges
 * with the Knotd fixture, and error, truncation, timeout and cancellation paths against
 * FakeUpstream. Each FakeUpstream handler receives a query and a flag for whether it arrived over
 * TCP, and returns the steps to play back: send a message, send raw bytes, close, or say nothing.
 * FakeUpstream counts UDP queries, TCP queries and closed connections, and WaitUntil blocks on
 * those counts so a test can act at a known point in an exchange. AgainstKnotd shares one server
 * across its suite, while each AgainstFake test starts its own upstreams; the last tests race two
 * clients through BatchExchange and check the dialer factory hook.
 */
#include "dns/upstream/plain.h"
#include "dns/upstream/dialer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "dns/dns_test_util.h"
#include "dns/resolver/batch.h"
#include "dnsmsg/util.h"
#include "net/dns_exchange.h"
#include "support/ask.h"
#include "support/fake_upstream.h"
#include "support/knotd.h"

namespace ombrix::dns {
namespace {

using namespace std::chrono_literals;
using testing::FakeStep;
using testing::FakeUpstream;
using testutil::QueryPtr;
using testutil::RunSync;

// An empty net leaves the transport choice to NewClient; no extra parameters are passed.
std::shared_ptr<Client> MakeClient(const std::string& addr, const std::string& net = "") {
  return NewClient(addr, nullptr, net, {});
}

// An empty net reports as udp, and tcp-tls reports as tcp on this client. Address keeps the IPv6
// brackets, while Host returns the bare address.
TEST(PlainClient, Address) {
  struct Case {
    const char* addr;
    const char* net;
    const char* want;
  } cases[] = {
      {"8.8.8.8:53", "", "udp://8.8.8.8:53"},
      {"8.8.8.8:53", "udp", "udp://8.8.8.8:53"},
      {"8.8.8.8:53", "tcp", "tcp://8.8.8.8:53"},
      {"8.8.8.8:53", "tcp-tls", "tcp://8.8.8.8:53"},
      {"[2001:db8::1]:53", "", "udp://[2001:db8::1]:53"},
      {"dns.example:5353", "tcp", "tcp://dns.example:5353"},
  };
  for (const auto& c : cases) {
    auto cl = MakeClient(c.addr, c.net);
    EXPECT_EQ(cl->Address(), c.want);
  }
  EXPECT_EQ(MakeClient("[2001:db8::1]:53")->Host(), "2001:db8::1");
}

class AgainstKnotd : public ::testing::Test {
 protected:
  // The extra zone line lets a test tell this server's data apart: extra.test. answers 192.0.2.99.
  static void SetUpTestSuite() { knotd = new testing::Knotd("extra 60 A 192.0.2.99"); }
  static void TearDownTestSuite() {
    delete knotd;
    knotd = nullptr;
  }
  MsgResult Ask(const std::shared_ptr<Client>& c, const std::string& name, uint16_t type,
                uint16_t id = 0x2a2a) {
    // A background context sets no caller deadline, so only the client's own limits apply.
    return ombrix::testing::Ask(rt_.Next(), *c, QueryPtr(name, type, id), async::Context::Background());
  }
  static testing::Knotd* knotd;
  async::Runtime rt_{2};
};
testing::Knotd* AgainstKnotd::knotd = nullptr;

TEST_F(AgainstKnotd, AnswersOverUdpAndTcp) {
  // An empty net means UDP, so every check below runs over both transports.
  for (const char* net : {"", "tcp"}) {
    auto c = MakeClient(knotd->Addr(), net);
    auto r = Ask(c, "a.test.", dnsmsg::kTypeA, 0x5151);
    ASSERT_TRUE(r.err.ok()) << net << ": " << r.err.Text();
    EXPECT_EQ(r.msg->id, 0x5151);
    EXPECT_TRUE(r.msg->authoritative);
    EXPECT_EQ(dnsmsg::MsgToLogString(*r.msg), "[192.0.2.1] A");

    EXPECT_EQ(dnsmsg::MsgToLogString(*Ask(c, "extra.test.", dnsmsg::kTypeA).msg), "[192.0.2.99] A");

    auto nx = Ask(c, "nx.test.", dnsmsg::kTypeA);
    ASSERT_TRUE(nx.err.ok());
    EXPECT_EQ(nx.msg->rcode, dnsmsg::kRcodeNameError);

    auto chain = Ask(c, "cname.test.", dnsmsg::kTypeA);
    ASSERT_TRUE(chain.err.ok());
    // cname.test. reaches its address through two CNAMEs, and all three records arrive in one
    // answer section. The log form shows only the final address.
    ASSERT_EQ(chain.msg->answer.size(), 3u);
    EXPECT_EQ(chain.msg->answer[0].type, dnsmsg::kTypeCNAME);
    EXPECT_EQ(chain.msg->answer[1].type, dnsmsg::kTypeCNAME);
    EXPECT_EQ(dnsmsg::MsgToLogString(*chain.msg), "[192.0.2.1] A");
  }
}

TEST_F(AgainstKnotd, TruncatedUdpReplyIsAskedAgainOverTcp) {
  testutil::LogCapture logs;
  log::LogLevel before = log::Level();
  auto r = Ask(MakeClient(knotd->Addr()), "big.test.", dnsmsg::kTypeA);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_FALSE(r.msg->truncated);
  // All kBigCount records arrived and TC is clear, so the answer returned is the TCP retry, not
  // the truncated UDP reply.
  EXPECT_EQ(r.msg->answer.size(), static_cast<size_t>(testing::Knotd::kBigCount));
  auto debug = logs.Take(log::LogLevel::kDebug);
  const std::string want = "[DNS] Truncated reply from 127.0.0.1:" + std::to_string(knotd->Port()) +
                           " for ;big.test.\tIN\t A over UDP, retrying over TCP";
  // The retry is logged exactly once per exchange.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), want), 1) << ::testing::PrintToString(debug);
  // Capturing debug lines must leave the global log level as it was.
  EXPECT_EQ(log::Level(), before);

  // A TCP client gets the whole answer at once and has nothing to retry.
  testutil::LogCapture tcp_logs;
  auto t = Ask(MakeClient(knotd->Addr(), "tcp"), "bigtxt.test.", dnsmsg::kTypeTXT);
  ASSERT_TRUE(t.err.ok());
  EXPECT_EQ(t.msg->answer.size(), 30u);
  // Over TCP nothing was truncated, so no debug line was written.
  EXPECT_TRUE(tcp_logs.Take(log::LogLevel::kDebug).empty());
}

TEST_F(AgainstKnotd, ConcurrentExchangesShareOneClient) {
  auto c = MakeClient(knotd->Addr());
  std::vector<std::future<MsgResult>> futs;
  for (int i = 0; i < 64; ++i) {
    // The query names alternate by parity and each id equals its index. If a reply were handed to
    // the wrong waiter, either the id or the address check would fail.
    futs.push_back(asio::co_spawn(rt_.Next(),
                                  c->ExchangeContext({}, QueryPtr(i % 2 ? "a.test." : "short.test.", 1, i)),
                                  asio::use_future));
  }
  for (int i = 0; i < 64; ++i) {
    auto r = futs[i].get();
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_EQ(r.msg->id, i);
    EXPECT_EQ(dnsmsg::MsgToLogString(*r.msg), i % 2 ? "[192.0.2.1] A" : "[192.0.2.2] A");
  }
}

class AgainstFake : public ::testing::Test {
 protected:
  // The default context is empty, so only the client's own timeout bounds the exchange.
  MsgResult Ask(const std::shared_ptr<Client>& c, async::Context ctx = {}, uint16_t id = 0x7777) {
    return ombrix::testing::Ask(rt_.Next(), *c, QueryPtr("example.com.", dnsmsg::kTypeA, id), std::move(ctx));
  }
  // Takes the message by value and returns it with a new id, for faking replies that belong to
  // other queries.
  static dnsmsg::Message WithId(dnsmsg::Message m, uint16_t id) {
    m.id = id;
    return m;
  }
  async::Runtime rt_{2};
};

TEST_F(AgainstFake, UdpSkipsRepliesWithOtherIds) {
  for (int wrong : {1, 500}) {
    FakeUpstream up([wrong](const dnsmsg::Message& q, bool) {
      std::vector<FakeStep> steps;
      for (int i = 0; i < wrong; ++i) {
        // The upstream keeps the flood within the client's receive buffer, so the right reply is
        // never lost on the way.
        steps.push_back(FakeStep::Send(WithId(FakeUpstream::ReplyA(q, {"6.6.6.6"}), q.id + 1 + i % 100)));
      }
      steps.push_back(FakeStep::Send(FakeUpstream::ReplyA(q, {"1.2.3.4"})));
      return steps;
    });
    testutil::LogCapture logs;
    auto r = Ask(MakeClient(up.Addr()));
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_EQ(r.msg->id, 0x7777);
    EXPECT_EQ(dnsmsg::MsgToLogString(*r.msg), "[1.2.3.4] A") << wrong << " wrong replies first";
    // What was passed over is counted once per exchange, at debug level.
    const std::string want = "[DNS] Dropped " + std::to_string(wrong) +
                             " datagrams from 127.0.0.1:" + std::to_string(up.Port()) +
                             " that did not answer ;example.com.\tIN\t A";
    // Only one debug line appears, whether 1 or 500 datagrams were dropped.
    EXPECT_THAT(logs.Take(log::LogLevel::kDebug), ::testing::ElementsAre(want));
  }
}

TEST_F(AgainstFake, TcpReplyWithAnotherIdIsAnError) {
  FakeUpstream up([](const dnsmsg::Message& q, bool) {
    // XOR with 1 always changes the id, so the reply can never match the query.
    return std::vector{FakeStep::Send(WithId(FakeUpstream::ReplyA(q, {"1.2.3.4"}), q.id ^ 1))};
  });
  auto r = Ask(MakeClient(up.Addr(), "tcp"));
  EXPECT_EQ(r.err.Text(), "dns: id mismatch");
  EXPECT_TRUE(r.err.Is(net::ErrIdMismatch()));
  // The mismatch ends the exchange; the client does not fall back to UDP.
  EXPECT_EQ(up.UdpQueries(), 0);
}

TEST_F(AgainstFake, ShortUndecodableAndCutOffReplies) {
  FakeUpstream short_up(
      [](const dnsmsg::Message&, bool) { return std::vector{FakeStep::Raw("\x77\x77\x81")}; });
  EXPECT_TRUE(Ask(MakeClient(short_up.Addr(), "tcp")).err.Is(net::ErrShortRead()));

  // A reply to the query that promises an answer record which never comes: the partly read reply
  // travels with the unpack error.
  FakeUpstream bad_up([](const dnsmsg::Message& q, bool) {
    std::string wire = *FakeUpstream::Reply(q).Pack();
    // Byte 7 is the low byte of the header's answer count. It now promises one record that never
    // follows, so decoding fails after the question.
    wire[7] = 1;  // ANCOUNT
    return std::vector{FakeStep::Raw(wire)};
  });
  for (const char* net : {"", "tcp"}) {
    auto r = Ask(MakeClient(bad_up.Addr(), net));
    EXPECT_TRUE(r.err.Text().starts_with("dns: ")) << r.err.Text();
    // The partly decoded message comes back together with the error, with the header's id already
    // filled in.
    ASSERT_NE(r.msg, nullptr);
    EXPECT_EQ(r.msg->id, 0x7777);
  }

  // The upstream closes after 20 ms without answering. The result is an error that is not a
  // timeout, and no message.
  FakeUpstream closing_up([](const dnsmsg::Message&, bool) { return std::vector{FakeStep::Close(20ms)}; });
  auto closed = Ask(MakeClient(closing_up.Addr(), "tcp"));
  EXPECT_FALSE(closed.err.ok());
  EXPECT_FALSE(closed.err.IsTimeout());
  EXPECT_EQ(closed.msg, nullptr);
}

TEST_F(AgainstFake, SilenceEndsInATimeoutEvenWithoutADeadline) {
  FakeUpstream up([](const dnsmsg::Message&, bool) { return std::vector<FakeStep>{}; });
  for (const char* net : {"", "tcp"}) {
    auto c = MakeClient(up.Addr(), net);
    // Shortens the limit to 300 ms. The 290 ms floor allows for timer slack, and the 3 s ceiling
    // shows the longer default was not used.
    c->SetExchangeTimeoutForTest(300ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = Ask(c);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.err.IsTimeout()) << net << ": " << r.err.Text();
    EXPECT_EQ(r.err.Text(), "i/o timeout");
    EXPECT_EQ(r.msg, nullptr);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);
  }
}

TEST_F(AgainstFake, CancellationReturnsPromptlyAndClosesTheSocket) {
  FakeUpstream up([](const dnsmsg::Message&, bool) { return std::vector<FakeStep>{}; });
  for (const char* net : {"", "tcp"}) {
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    auto c = MakeClient(up.Addr(), net);
    // The same upstream serves both loop passes, so the count from before this exchange is the
    // baseline.
    const int asked = up.UdpQueries() + up.TcpQueries();
    auto fut =
        asio::co_spawn(rt_.Next(), c->ExchangeContext(ctx, QueryPtr("example.com.", 1)), asio::use_future);
    // Waits until the query has reached the upstream, so that the cancel hits an exchange in
    // flight rather than one not yet sent.
    ASSERT_TRUE(up.WaitUntil([&](int udp, int tcp, int) { return udp + tcp > asked; }));
    const auto start = std::chrono::steady_clock::now();
    cancel();
    ASSERT_EQ(fut.wait_for(1s), std::future_status::ready) << net;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    auto r = fut.get();
    EXPECT_EQ(r.err.Text(), "context canceled");
    EXPECT_TRUE(r.err.Is(async::Canceled()));
    EXPECT_EQ(r.msg, nullptr);
  }
  // The upstream sees the TCP connection go well before the 5 s exchange limit.
  EXPECT_TRUE(up.WaitUntil([](int, int, int closed) { return closed == 1; }, 2s));

  // A deadline gives a different error text from an explicit cancel.
  auto [dctx, dcancel] = async::WithTimeout(async::Context::Background(), 100ms);
  auto r = Ask(MakeClient(up.Addr()), dctx);
  EXPECT_EQ(r.err.Text(), "context deadline exceeded");
}

// The TCP leg of the truncation retry is cut short by the caller's context as promptly as the
// first leg, and its connection goes with it.
TEST_F(AgainstFake, CancellationReachesTheTcpRetry) {
  FakeUpstream up([](const dnsmsg::Message& q, bool tcp) {
    // TCP queries get no reply, so the exchange hangs in the retry leg until it is cancelled.
    if (tcp) return std::vector<FakeStep>{};
    auto m = FakeUpstream::ReplyA(q, {"1.2.3.4"});
    m.truncated = true;
    return std::vector{FakeStep::Send(m)};
  });
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  auto c = MakeClient(up.Addr());
  auto fut =
      asio::co_spawn(rt_.Next(), c->ExchangeContext(ctx, QueryPtr("example.com.", 1)), asio::use_future);
  // One UDP and one TCP query mean the retry is in flight when the cancel happens.
  ASSERT_TRUE(up.WaitUntil([](int udp, int tcp, int) { return udp == 1 && tcp == 1; }));
  const auto start = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(fut.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  auto r = fut.get();
  EXPECT_EQ(r.err.Text(), "context canceled");
  EXPECT_EQ(r.msg, nullptr);
  EXPECT_TRUE(up.WaitUntil([](int, int, int closed) { return closed == 1; }, 2s));
}

TEST_F(AgainstFake, TruncatedReplyWithFailingTcpDialReturnsBoth) {
  FakeUpstream up(
      [](const dnsmsg::Message& q, bool) {
        auto m = FakeUpstream::ReplyA(q, {"1.2.3.4"});
        m.truncated = true;
        return std::vector{FakeStep::Send(m)};
      },
      {.udp = true, .tcp = false});
  auto r = Ask(MakeClient(up.Addr()));
  ASSERT_NE(r.msg, nullptr);
  EXPECT_TRUE(r.msg->truncated);
  EXPECT_EQ(dnsmsg::MsgToLogString(*r.msg), "[1.2.3.4] A");
  // The truncated UDP answer is still returned, together with the dial error.
  EXPECT_EQ(r.err.Text(), "dial tcp " + up.Addr() + ": connect: connection refused");
}

TEST_F(AgainstFake, QueryWithoutQuestionIsRetriedOverTcpToo) {
  FakeUpstream up([](const dnsmsg::Message& q, bool tcp) {
    auto m = FakeUpstream::Reply(q);
    // The UDP reply is truncated and carries FORMERR; the TCP reply succeeds. The success rcode
    // shows that the TCP answer was the one returned.
    m.truncated = !tcp;
    m.rcode = tcp ? dnsmsg::kRcodeSuccess : dnsmsg::kRcodeFormatError;
    return std::vector{FakeStep::Send(m)};
  });
  auto q = std::make_shared<dnsmsg::Message>();
  q->id = 0x1111;
  testutil::LogCapture logs;
  auto r = RunSync(rt_.Next(), MakeClient(up.Addr())->ExchangeContext({}, q));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_FALSE(r.msg->truncated);
  EXPECT_EQ(r.msg->rcode, dnsmsg::kRcodeSuccess);
  EXPECT_EQ(up.UdpQueries(), 1);
  EXPECT_EQ(up.TcpQueries(), 1);
  const std::string want = "[DNS] Truncated reply from 127.0.0.1:" + std::to_string(up.Port()) +
                           " for  over UDP, retrying over TCP";
  auto debug = logs.Take(log::LogLevel::kDebug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), want), 1) << ::testing::PrintToString(debug);
}

TEST_F(AgainstFake, TcpClientNeverUsesUdpNorRetries) {
  FakeUpstream up([](const dnsmsg::Message& q, bool) {
    auto m = FakeUpstream::ReplyA(q, {"1.2.3.4"});
    m.truncated = true;
    return std::vector{FakeStep::Send(m)};
  });
  auto r = Ask(MakeClient(up.Addr(), "tcp"));
  ASSERT_TRUE(r.err.ok());
  // Over TCP, a TC flag is returned as it arrived and never triggers a retry.
  EXPECT_TRUE(r.msg->truncated);
  EXPECT_EQ(up.UdpQueries(), 0);
  EXPECT_EQ(up.TcpQueries(), 1);
}

TEST_F(AgainstFake, DialErrorComesBackUnchanged) {
  FakeUpstream up([](const dnsmsg::Message&, bool) { return std::vector<FakeStep>{}; },
                  {.udp = true, .tcp = false});
  auto r = Ask(MakeClient(up.Addr(), "tcp"));
  EXPECT_EQ(r.msg, nullptr);
  EXPECT_EQ(r.err.Text(), "dial tcp " + up.Addr() + ": connect: connection refused");
  // The dial error keeps its underlying error code, which can be tested with HasCode.
  EXPECT_TRUE(r.err.HasCode(asio::error::connection_refused));
}

}  // namespace
}  // namespace ombrix::dns

namespace ombrix::dns {
namespace {

// The group race over real plain clients: the loser's exchange really stops (its TCP connection is
// closed long before the exchange limit).
TEST_F(AgainstFake, GroupRaceOverPlainClients) {
  // Silent, so that it keeps reading and sees the connection go at once.
  FakeUpstream slow([](const dnsmsg::Message&, bool) { return std::vector<FakeStep>{}; });
  // The fast upstream answers after 10 ms, while the slow one never answers.
  FakeUpstream fast([](const dnsmsg::Message& q, bool) {
    return std::vector{FakeStep::Send(FakeUpstream::ReplyA(q, {"2.2.2.2"}), 10ms)};
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = RunSync(rt_.Next(), BatchExchange({}, {MakeClient(slow.Addr(), "tcp"), MakeClient(fast.Addr())},
                                             QueryPtr("example.com.", dnsmsg::kTypeA)));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(dnsmsg::MsgToLogString(*r.msg), "[2.2.2.2] A");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The losing TCP exchange was stopped, and its connection closed within a second.
  EXPECT_TRUE(slow.WaitUntil([](int, int, int closed) { return closed == 1; }, 1s));
}

TEST(DialerHook, EveryClientTakesItsDialerFromTheFactory) {
  // Without a hook installed, the factory returns a SimpleDialer.
  EXPECT_NE(dynamic_cast<net::SimpleDialer*>(NewDnsDialer(nullptr).get()), nullptr);
  auto calls = std::make_shared<int>(0);
  SetDnsDialerFactory([calls](const ResolverHandle&) {
    ++*calls;
    return std::make_shared<net::SimpleDialer>();
  });
  auto c = NewClient("127.0.0.1:53", nullptr, "", {});
  // The hook is cleared before any check, so a failing expectation cannot leave it installed for
  // later tests. The second NewClient then shows it is no longer called.
  SetDnsDialerFactory({});
  EXPECT_EQ(*calls, 1);
  NewClient("127.0.0.1:53", nullptr, "", {});
  EXPECT_EQ(*calls, 1);
}

}  // namespace
}  // namespace ombrix::dns
