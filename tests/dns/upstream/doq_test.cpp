// DNS over QUIC against two real servers on loopback: an independent one (Go's QUIC stack, in front
// of knotd) for interoperability, and our own ngtcp2 server for misbehaviour.
#include "dns/upstream/doq.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "async/runtime.h"
#include "dns/dns_test_util.h"
#include "dns/upstream/transports.h"
#include "dnsmsg/util.h"
#include "net/quic_error.h"
#include "support/ask.h"
#include "support/eventually.h"
#include "support/go_quic_server.h"
#include "support/knotd.h"
#include "support/quic_test_server.h"
#include "support/test_ca.h"

namespace ombrix::dns {
namespace {

using namespace std::chrono_literals;
using testing::GoQuicServer;
using testing::QuicTestServer;
using testutil::QueryPtr;
using testutil::RunSync;
using Answer = QuicTestServer::Answer;

int OpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

class DoqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cert = testing::TestCa::Get().Localhost(); }

  std::shared_ptr<DnsOverQuic> Client(const std::string& addr,
                                      std::map<std::string, std::string> params = {}) {
    return NewDoQ(addr, nullptr, params);
  }
  MsgResult Ask(const std::shared_ptr<DnsOverQuic>& c, const std::string& name = "a.test.",
                uint16_t id = 0x1234, std::chrono::milliseconds limit = 3s) {
    return RunSync(rt_.Next(), [](auto c, auto q, auto limit) -> asio::awaitable<MsgResult> {
      auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), limit);
      auto r = co_await c->ExchangeContext(ctx, q);
      cancel();
      co_return r;
    }(c, QueryPtr(name, dnsmsg::kTypeA, id), limit));
  }
  // `n` queries at once, each on a task of its own spread over the runtime's threads.
  std::vector<MsgResult> AskMany(const std::shared_ptr<DnsOverQuic>& c, int n) {
    return ombrix::testing::AskAtOnce(rt_, *c, n);
  }

  static testing::CertFiles cert;
  async::Runtime rt_{4};
};
testing::CertFiles DoqTest::cert;

// Against the independent server.

class DoqInterop : public DoqTest {
 protected:
  static void SetUpTestSuite() {
    DoqTest::SetUpTestSuite();
    knotd = new testing::Knotd();
  }
  static void TearDownTestSuite() { delete knotd; }
  void SetUp() override {
    server_ = std::make_unique<GoQuicServer>(GoQuicServer::Options{cert.cert, cert.key, knotd->Addr()});
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server_->DoqPort()); }
  static testing::Knotd* knotd;
  std::unique_ptr<GoQuicServer> server_;
};
testing::Knotd* DoqInterop::knotd = nullptr;

TEST_F(DoqInterop, AnswersWithTheCallersIdAndLeavesTheQueryAlone) {
  auto c = Client(Addr());
  EXPECT_EQ(c->Address(), "quic://" + Addr());  // logs name the scheme
  auto q = QueryPtr("a.test.", dnsmsg::kTypeA, 4660);
  auto r = RunSync(rt_.Next(), c->ExchangeContext(async::Context::Background(), q));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.msg->id, 4660);
  EXPECT_EQ(q->id, 4660);
  EXPECT_EQ(dnsmsg::MsgToLogString(*r.msg), "[192.0.2.1] A");
  // A reply too big for a UDP datagram arrives whole over the stream.
  auto big = Ask(c, "big.test.");
  ASSERT_TRUE(big.err.ok()) << big.err.Text();
  EXPECT_EQ(big.msg->answer.size(), size_t(testing::Knotd::kBigCount));
}

TEST_F(DoqInterop, SixtyFourInFlightShareOneConnectionAndOneHandshake) {
  auto c = Client(Addr());
  auto results = AskMany(c, 64);
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].err.ok()) << results[i].err.Text();
    EXPECT_EQ(results[i].msg->id, i);
  }
  EXPECT_TRUE(server_->WaitConnections("doq", 1));  // counted from the server's log, a moment later
  EXPECT_EQ(server_->Connections().doq, 1);
}

TEST_F(DoqInterop, ServerRestartIsCuredOnANewConnection) {
  auto c = Client(Addr());
  ASSERT_TRUE(Ask(c).err.ok());
  server_->Restart();  // every connection state is gone; the old connection draws a stateless reset
  auto r = Ask(c);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_TRUE(server_->WaitConnections("doq", 1));
}

TEST_F(DoqInterop, IdleTimeoutIsCuredOnANewConnection) {
  server_ =
      std::make_unique<GoQuicServer>(GoQuicServer::Options{cert.cert, cert.key, knotd->Addr(), 0, 0, 300});
  auto c = Client(Addr());
  ASSERT_TRUE(Ask(c).err.ok());
  auto first = c->ConnectionForTest();
  // The negotiated 300 ms, or three probe timeouts when they are longer (a loaded machine).
  ASSERT_TRUE(testing::Eventually([&] { return first->IsClosed(); }, 5s));
  EXPECT_TRUE(first->Err().HasCode(net::QuicErrc::kIdleTimeout)) << first->Err().Text();
  auto r = Ask(c);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_NE(c->ConnectionForTest(), first);
  EXPECT_TRUE(server_->WaitConnections("doq", 2));  // counted from the server's log, a moment later
  EXPECT_EQ(server_->Connections().doq, 2);
}

TEST_F(DoqInterop, CancellingOneQueryLeavesTheOthersAlone) {
  auto c = Client(Addr());
  ASSERT_TRUE(Ask(c).err.ok());
  std::vector<std::future<MsgResult>> futs;
  std::vector<async::CancelFunc> cancels;
  for (int i = 0; i < 16; ++i) {
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    cancels.push_back(cancel);
    futs.push_back(asio::co_spawn(rt_.Next(),
                                  c->ExchangeContext(ctx, QueryPtr("a.test.", dnsmsg::kTypeA, uint16_t(i))),
                                  asio::use_future));
  }
  for (int i = 0; i < 16; i += 4) cancels[i]();
  for (int i = 0; i < 16; ++i) {
    auto r = futs[i].get();
    if (i % 4 != 0) {
      EXPECT_TRUE(r.err.ok()) << i << ": " << r.err.Text();
    }
  }
  // Cancelled streams were reset one by one; the connection carries on.
  EXPECT_TRUE(Ask(c).err.ok());
  EXPECT_TRUE(server_->WaitConnections("doq", 1));  // counted from the server's log, a moment later
  EXPECT_EQ(server_->Connections().doq, 1);
}

TEST_F(DoqInterop, CertificateNameIsChecked) {
  // The certificate names dns.test and 127.0.0.1: the IP address itself verifies.
  EXPECT_TRUE(Ask(Client(Addr())).err.ok());
  auto wrong = Ask(Client(Addr(), {{"name-cert-verify", "other.example"}}));
  ASSERT_FALSE(wrong.err.ok());
  EXPECT_NE(wrong.err.Text().find("opening quic connection to " + Addr() + ": "), std::string::npos)
      << wrong.err.Text();
  EXPECT_NE(wrong.err.Text().find("tls: "), std::string::npos) << wrong.err.Text();
  // name-cert-verify wins over skip-cert-verify.
  EXPECT_FALSE(
      Ask(Client(Addr(), {{"name-cert-verify", "other.example"}, {"skip-cert-verify", "true"}})).err.ok());
  EXPECT_TRUE(Ask(Client(Addr(), {{"name-cert-verify", "dns.test"}})).err.ok());
}

TEST_F(DoqInterop, BuiltFromTheSchemeTable) {
  auto c = NewTransportClient(NameServer{"quic", Addr(), {}, false}, nullptr);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Address(), "quic://" + Addr());
  auto r = RunSync(rt_.Next(), (*c)->ExchangeContext(async::Context::Background(), QueryPtr("a.test.", 1)));
  EXPECT_TRUE(r.err.ok()) << r.err.Text();
}

// Against our own server.

class DoqMisbehaviour : public DoqTest {
 protected:
  void Start(QuicTestServer::Options o = {}) {
    o.cert_file = cert.cert;
    o.key_file = cert.key;
    server_ = std::make_unique<QuicTestServer>(o);
  }
  void SetUp() override { Start(); }
  std::unique_ptr<QuicTestServer> server_;
};

TEST_F(DoqMisbehaviour, IdZeroOnTheWire) {
  auto c = Client(server_->Addr());
  auto r = Ask(c, "a.test.", 4660);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(server_->LastQueryId(), 0);
  EXPECT_EQ(r.msg->id, 4660);
}

// Failures that a new connection cures: on a connection that existed before the query, the query
// is asked again on a new one and the caller never sees the failure.
TEST_F(DoqMisbehaviour, RetryWorthyFailuresOfACachedConnectionAreCured) {
  struct Case {
    const char* name;
    std::function<void(QuicTestServer&)> break_it;
  } cases[] = {
      {"stateless reset", [](QuicTestServer& s) { s.ForgetConnections(); }},
      {"close with code 0", [](QuicTestServer& s) { s.SetAnswer(Answer::kCloseNoError, 1); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Start();
    auto c = Client(server_->Addr());
    ASSERT_TRUE(Ask(c).err.ok());
    tc.break_it(*server_);
    auto r = Ask(c);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_EQ(server_->Connections(), 2);
  }
}

TEST_F(DoqMisbehaviour, StatelessResetIsSeenAsSuch) {
  auto c = Client(server_->Addr());
  ASSERT_TRUE(Ask(c).err.ok());
  auto first = c->ConnectionForTest();
  server_->ForgetConnections();
  ASSERT_TRUE(Ask(c).err.ok());
  EXPECT_GE(server_->StatelessResets(), 1);
  EXPECT_TRUE(first->Err().HasCode(net::QuicErrc::kStatelessReset)) << first->Err().Text();
}

TEST_F(DoqMisbehaviour, FirstQueryOfANewClientIsNeverRetried) {
  server_->SetAnswer(Answer::kCloseNoError);
  auto c = Client(server_->Addr());
  auto r = Ask(c);
  ASSERT_FALSE(r.err.ok());
  EXPECT_NE(r.err.Text().find("application error 0x0 (remote)"), std::string::npos) << r.err.Text();
  EXPECT_EQ(server_->Queries(), 1);
}

TEST_F(DoqMisbehaviour, IdleCloseWithCodeZeroThenTheNextQuerySucceeds) {
  QuicTestServer::Options o;
  o.idle_close = 200ms;
  Start(o);
  auto c = Client(server_->Addr());
  ASSERT_TRUE(Ask(c).err.ok());
  ASSERT_TRUE(server_->WaitFor([&] { return server_->LiveConnections() == 0; }));
  auto r = Ask(c);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(server_->Connections(), 2);
}

// Answers that end the query with an error. A faulty answer takes the connection out of service
// (closed with code 1 once idle) and the next query opens a new one; a deadline passed on a
// server that still acknowledges keeps it; a deadline passed in silence replaces it.
TEST_F(DoqMisbehaviour, BadAnswersEndTheQuery) {
  const std::string addr = server_->Addr();
  struct Case {
    Answer answer;
    std::string want;  // part of the error text
    bool deadline;
    bool replaced;
  } cases[] = {
      {Answer::kEmpty, "received empty response from " + addr, false, true},
      {Answer::kShort, "reading response from " + addr + ": unexpected eof", false, true},
      {Answer::kReset, "reading response length from " + addr + ": stream", false, true},
      {Answer::kSilent, "reading response length from " + addr + ": context deadline exceeded", true, false},
      {Answer::kGarbage, "reading response length from " + addr + ": context deadline exceeded", true, false},
      // Silence with nothing acknowledged: the deadline or the sign-of-life limit, whichever comes
      // first on a busy machine (both are near 400 ms here).
      {Answer::kBlackhole, "", true, true},
  };
  auto c = Client(addr);
  ASSERT_TRUE(Ask(c).err.ok());
  int conns = server_->Connections();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    server_->SetAnswer(tc.answer, 1);
    auto before = c->ConnectionForTest();
    auto start = std::chrono::steady_clock::now();
    auto r = Ask(c, "a.test.", 7, 400ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.err.ok());
    EXPECT_LT(took, 2s);
    if (tc.want.empty()) {
      EXPECT_TRUE(r.err.Is(async::DeadlineExceeded()) ||
                  r.err.Text().find("the connection shows no sign of life") != std::string::npos)
          << r.err.Text();
    } else {
      EXPECT_NE(r.err.Text().find(tc.want), std::string::npos) << r.err.Text();
      EXPECT_EQ(r.err.Is(async::DeadlineExceeded()), tc.deadline) << r.err.Text();
    }
    server_->SetAnswer(Answer::kNormal);
    if (tc.replaced) {
      EXPECT_EQ(c->ConnectionForTest(), nullptr);
      EXPECT_TRUE(server_->WaitFor([&] { return before->IsClosed(); }));
      ++conns;
    } else {
      EXPECT_EQ(c->ConnectionForTest(), before);
    }
    auto ok = Ask(c);
    ASSERT_TRUE(ok.err.ok()) << ok.err.Text();
    EXPECT_EQ(server_->Connections(), conns);
  }
}

TEST_F(DoqMisbehaviour, NoStreamGrantedEndsAtTheDeadlineAndDropsTheConnection) {
  QuicTestServer::Options o;
  o.max_streams_bidi = 0;
  Start(o);
  auto c = Client(server_->Addr());
  auto start = std::chrono::steady_clock::now();
  auto r = Ask(c, "a.test.", 1, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(r.err.ok());
  EXPECT_TRUE(r.err.Is(async::DeadlineExceeded())) << r.err.Text();
  // The connection that granted nothing was closed; the ended context stopped a second dial.
  EXPECT_EQ(c->ConnectionForTest(), nullptr);
  EXPECT_EQ(server_->Connections(), 1);
  EXPECT_EQ(server_->Queries(), 0);
}

TEST_F(DoqMisbehaviour, OversizedQueryIsRefusedBeforeAnythingIsSent) {
  auto q = std::make_shared<dnsmsg::Message>(testing::Query("a.test.", dnsmsg::kTypeA));
  for (int i = 0; i < 300; ++i) {
    dnsmsg::RR rr;
    rr.name = q->question[0].name;
    rr.type = dnsmsg::kTypeTXT;
    rr.data = dnsmsg::rdata::TXT{{std::string(250, 'x')}};
    q->extra.push_back(rr);
  }
  auto c = Client(server_->Addr());
  auto r = RunSync(rt_.Next(), c->ExchangeContext(async::Context::Background(), q));
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.Text().rfind("DNS message is too large: ", 0), 0u) << r.err.Text();
  EXPECT_NE(r.err.Text().find(" > 65535"), std::string::npos);
  EXPECT_EQ(server_->Connections(), 0);
}

TEST_F(DoqMisbehaviour, NothingLeaks) {
  // Each runtime thread makes its reactor (epoll, eventfd, timerfd) on first use: not a leak.
  for (size_t i = 0; i < rt_.size(); ++i) {
    RunSync(rt_.At(i), []() -> asio::awaitable<int> {
      asio::ip::udp::socket s(co_await asio::this_coro::executor, asio::ip::udp::v4());
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return 0;
    }());
  }
  const int fds_before = OpenFds();
  std::weak_ptr<net::QuicConn> conn;
  {
    auto c = Client(server_->Addr());
    auto results = AskMany(c, 32);
    for (auto& r : results) ASSERT_TRUE(r.err.ok()) << r.err.Text();
    server_->SetAnswer(Answer::kEmpty, 1);
    EXPECT_FALSE(Ask(c).err.ok());
    server_->ForgetConnections();
    ASSERT_TRUE(Ask(c).err.ok());
    conn = c->ConnectionForTest();
  }
  // The dropped client closed its connection; its socket, timers and tasks are gone with it.
  EXPECT_TRUE(server_->WaitFor([&] { return conn.expired(); }));
  EXPECT_TRUE(server_->WaitFor([&] { return OpenFds() == fds_before; })) << OpenFds() << " vs " << fds_before;
}

}  // namespace
}  // namespace ombrix::dns
