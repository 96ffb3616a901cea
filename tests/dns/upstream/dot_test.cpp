// The DNS-over-TLS client against a scripted TLS server: the pool, its retries, its limits and the
// errors. The same client against real servers is in encrypted_peers_test.cpp.
#include "dns/upstream/dot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "async/runtime.h"
#include "dns/dns_test_util.h"
#include "dnsmsg/util.h"
#include "support/ask.h"
#include "support/eventually.h"
#include "support/tls_server.h"

namespace ombrix::dns {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::OpenSockets;
using testing::TestCa;
using testing::TlsConn;
using testing::TlsTestServer;
using testutil::QueryPtr;
using testutil::RunSync;
using Clock = std::chrono::steady_clock;

dnsmsg::Message Answer(const dnsmsg::Message& q) {
  dnsmsg::Message r;
  r.SetReply(q);
  r.answer.push_back(testutil::ARecord(q.question[0].name.ToText(), {192, 0, 2, 7}));
  return r;
}

TlsTestServer::Options Opts(TlsTestServer::Mode mode = TlsTestServer::Mode::kTls) {
  TlsTestServer::Options o;
  o.mode = mode;
  return o;
}

class DoTTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestCa::Get(); }

  std::shared_ptr<DoTClient> Client(const TlsTestServer& srv,
                                    std::map<std::string, std::string> params = {}) {
    auto c = NewDoTClient(srv.Addr(), nullptr, params);
    c->SetExchangeTimeoutForTest(1s);
    return c;
  }
  MsgResult Ask(const std::shared_ptr<DoTClient>& c, uint16_t id = 0x4444, async::Context ctx = {}) {
    return ombrix::testing::Ask(rt_.Next(), *c, QueryPtr("a.test.", dnsmsg::kTypeA, id), std::move(ctx));
  }
  // n queries at once, from every thread of the runtime.
  std::vector<MsgResult> AskAtOnce(const std::shared_ptr<DoTClient>& c, int n) {
    return ombrix::testing::AskAtOnce(rt_, *c, n);
  }

  async::Runtime rt_{4};
};

TEST_F(DoTTest, AddressAndServerName) {
  struct Case {
    const char* addr;
    const char* want;
    const char* host;
  } cases[] = {
      {"8.8.4.4:853", "tls://8.8.4.4:853", "8.8.4.4"},
      {"[2001:db8::1]:853", "tls://[2001:db8::1]:853", "2001:db8::1"},
      {"dns.example:8853", "tls://dns.example:8853", "dns.example"},
  };
  for (const auto& c : cases) {
    auto cl = NewDoTClient(c.addr, nullptr, {});
    EXPECT_EQ(cl->Address(), c.want);
    EXPECT_EQ(cl->Host(), c.host);
    EXPECT_EQ(cl->TlsConfig().server_name, c.host);
    EXPECT_TRUE(cl->TlsConfig().next_protos.empty());  // DoT offers no ALPN
  }
  auto p = NewDoTClient("dns.example:853", nullptr,
                        {{"skip-cert-verify", "true"}, {"name-cert-verify", "other.example"}});
  EXPECT_TRUE(p->TlsConfig().insecure_skip_verify);
  EXPECT_EQ(p->TlsConfig().verify_name, "other.example");
  EXPECT_FALSE(NewDoTClient("dns.example:853", nullptr, {{"skip-cert-verify", "True"}})
                   ->TlsConfig()
                   .insecure_skip_verify);
}

TEST_F(DoTTest, SequentialQueriesShareOneConnection) {
  TlsTestServer srv(Opts(), TlsTestServer::DnsHandler(Answer));
  auto c = Client(srv);
  for (uint16_t id : {1, 2, 3}) {
    auto r = Ask(c, id);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_EQ(r.msg->id, id);  // sent unchanged, answered with the same ID
    EXPECT_EQ(dnsmsg::MsgToLogString(*r.msg), "[192.0.2.7] A");
  }
  EXPECT_EQ(srv.Accepted(), 1);
  EXPECT_EQ(c->GetStats().handshakes, 1);
  EXPECT_EQ(c->Idle(), 1u);
}

TEST_F(DoTTest, ConcurrentQueriesKeepEightIdleAndCloseTheRest) {
  // The server holds each answer until ten queries are in, so ten connections are open at once.
  std::atomic<int> waiting{0};
  TlsTestServer srv(Opts(), TlsTestServer::DnsHandler([&](const dnsmsg::Message& q) {
                      waiting.fetch_add(1);
                      Eventually([&] { return waiting.load() >= 10; });
                      return Answer(q);
                    }));
  auto c = Client(srv);
  for (const auto& r : AskAtOnce(c, 10)) EXPECT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(srv.Accepted(), 10);
  EXPECT_EQ(c->Idle(), DoTClient::kMaxIdle);
  EXPECT_TRUE(Eventually([&] { return srv.Finished() == 2; })) << srv.Finished();
  // The pool is last in, first out: the next queries reuse what is there.
  for (const auto& r : AskAtOnce(c, 8)) EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(srv.Accepted(), 10);
}

TEST_F(DoTTest, ConnectionsClosedByTheServerAreReplacedSilently) {
  // Each connection answers one query and is then closed by the server; the first eight answers
  // wait until eight queries are in, so that eight connections are open at once.
  std::atomic<int> waiting{0};
  TlsTestServer srv(Opts(), [&](TlsConn& conn) {
    dnsmsg::Message q;
    if (conn.ReadDns(q)) {
      waiting.fetch_add(1);
      Eventually([&] { return waiting.load() >= 8; });
      conn.WriteDns(Answer(q));
    }
    conn.Close();
  });
  auto c = Client(srv);
  for (const auto& r : AskAtOnce(c, 8)) ASSERT_TRUE(r.err.ok()) << r.err.Text();
  ASSERT_TRUE(Eventually([&] { return srv.Finished() == 8; }));
  ASSERT_EQ(c->Idle(), 8u);
  // Eight dead connections in the pool, then a new one: still no error.
  auto r = Ask(c, 0x99);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.msg->id, 0x99);
  EXPECT_EQ(srv.Accepted(), 9);
  EXPECT_EQ(c->GetStats().dials, 9);
}

TEST_F(DoTTest, DisableReuse) {
  TlsTestServer srv(Opts(), TlsTestServer::DnsHandler(Answer));
  auto c = Client(srv, {{"disable-reuse", "true"}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Ask(c).err.ok());
  EXPECT_EQ(srv.Accepted(), 3);
  EXPECT_EQ(c->Idle(), 0u);
  EXPECT_TRUE(Eventually([&] { return srv.Finished() == 3; }));
  c->ResetConnection();  // nothing to do
}

TEST_F(DoTTest, ResetConnectionEmptiesThePool) {
  TlsTestServer srv(Opts(), TlsTestServer::DnsHandler(Answer));
  auto c = Client(srv);
  ASSERT_TRUE(Ask(c).err.ok());
  ASSERT_EQ(c->Idle(), 1u);
  c->ResetConnection();
  EXPECT_EQ(c->Idle(), 0u);
  EXPECT_TRUE(Eventually([&] { return srv.Finished() == 1; }));
  ASSERT_TRUE(Ask(c).err.ok());
  EXPECT_EQ(c->GetStats().handshakes, 2);
  // A resumed one: the session of the first connection was saved.
  EXPECT_EQ(c->GetStats().resumed, 1);
  EXPECT_EQ(srv.Resumed(), 1);
}

TEST_F(DoTTest, Errors) {
  // A reply with another ID on a new connection.
  {
    TlsTestServer srv(Opts(), TlsTestServer::DnsHandler([](const dnsmsg::Message& q) {
                        auto r = Answer(q);
                        r.id = q.id + 1;
                        return r;
                      }));
    auto r = Ask(Client(srv));
    EXPECT_EQ(r.err.Text(), "dns: id mismatch");
    EXPECT_EQ(srv.Accepted(), 1);  // a new connection's failure is final
  }
  // A server that never answers: the exchange limit.
  {
    TlsTestServer srv(Opts(), [](TlsConn& conn) {
      while (!conn.ReadSome().empty()) {
      }
    });
    const auto start = Clock::now();
    auto r = Ask(Client(srv));
    EXPECT_TRUE(r.err.IsTimeout()) << r.err.Text();
    EXPECT_LT(Clock::now() - start, 3s);
  }
  // Garbage instead of TLS, and a handshake that stalls: the handshake's error, within the limit.
  for (auto mode : {TlsTestServer::Mode::kGarbage, TlsTestServer::Mode::kStall}) {
    TlsTestServer srv(Opts(mode), [](TlsConn&) {});
    const auto start = Clock::now();
    auto r = Ask(Client(srv));
    EXPECT_TRUE(r.err.Text().starts_with("tls: handshake: ")) << r.err.Text();
    EXPECT_LT(Clock::now() - start, 3s);
  }
  // Nobody listening: the dialer's error, unchanged.
  {
    uint16_t port;
    {
      TlsTestServer gone(Opts(), [](TlsConn&) {});
      port = gone.Port();
    }
    auto c = NewDoTClient("127.0.0.1:" + std::to_string(port), nullptr, {});
    auto r = Ask(c);
    EXPECT_EQ(r.err.Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  }
}

TEST_F(DoTTest, CallerLeavingEarlyStillPoolsTheConnection) {
  TlsTestServer srv(Opts(), TlsTestServer::DnsHandler([](const dnsmsg::Message& q) {
                      std::this_thread::sleep_for(300ms);
                      return Answer(q);
                    }));
  auto c = Client(srv);
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 100ms);
  const auto start = Clock::now();
  auto r = Ask(c, 1, ctx);
  EXPECT_TRUE(r.err.Is(async::DeadlineExceeded())) << r.err.Text();
  EXPECT_LT(Clock::now() - start, 250ms);
  EXPECT_TRUE(Eventually([&] { return c->Idle() == 1; }));
  ASSERT_TRUE(Ask(c).err.ok());
  EXPECT_EQ(srv.Accepted(), 1);
}

TEST_F(DoTTest, NoDescriptorOutlivesTheClient) {
  const int before = OpenSockets();
  {
    TlsTestServer srv(Opts(), [](TlsConn& conn) {
      // Every third connection dies after its first answer; the others serve on.
      static std::atomic<int> n{0};
      const bool die = n.fetch_add(1) % 3 == 0;
      dnsmsg::Message q;
      while (conn.ReadDns(q)) {
        if (!conn.WriteDns(Answer(q)) || die) return;
      }
    });
    auto c = Client(srv);
    for (int round = 0; round < 5; ++round) {
      for (const auto& r : AskAtOnce(c, 32)) EXPECT_TRUE(r.err.ok()) << r.err.Text();
    }
    EXPECT_LE(c->Idle(), DoTClient::kMaxIdle);
  }
  EXPECT_TRUE(Eventually([&] { return OpenSockets() == before; })) << OpenSockets() << " != " << before;
}

}  // namespace
}  // namespace ombrix::dns
