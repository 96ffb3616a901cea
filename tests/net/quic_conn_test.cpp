// The QUIC connection against an independent server (Go's QUIC stack) on loopback.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <thread>

#include "dnsmsg/message.h"
#include "net/quic_conn.h"
#include "net/quic_stream.h"
#include "support/go_quic_server.h"
#include "support/knotd.h"
#include "support/messages.h"
#include "support/quic_test_server.h"
#include "support/test_ca.h"
#include "tls/tls_config.h"

namespace ombrix::net {
namespace {

using testing::GoQuicServer;

// A new Go server is started for every test, and one io_context thread runs per test, while the
// certificate and knotd are made once for the suite and shared. The work guard keeps io_.run()
// from returning while no operation is pending between RunSync calls.
class QuicConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert = testing::TestCa::Get().Localhost();
    knotd = new testing::Knotd();
  }
  static void TearDownTestSuite() { delete knotd; }
  void SetUp() override {
    server_ = std::make_unique<GoQuicServer>(
        GoQuicServer::Options{cert.cert, cert.key, knotd->Addr(), 0, 0, 30000});
    thread_ = std::thread([this] { io_.run(); });
  }
  // The guard is dropped and the context stopped so that run() returns; the join has to come
  // before the fixture is destroyed, because destroying a joinable std::thread calls
  // std::terminate.
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Every dial shares sessions_, so a later connection to the same server can resume from a ticket
  // saved by an earlier one, but each call builds a fresh QuicConfig.
  QuicConn::DialOptions Options(uint16_t port, std::string alpn = "doq") {
    QuicConn::DialOptions o;
    o.peer = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto tls = std::make_shared<tls::TlsConfig>();
    tls->server_name = "dns.test";
    tls->next_protos = {alpn};
    tls->session_cache = sessions_;
    o.tls = *tls::GetTlsConfig({tls, ""});
    o.config = std::make_shared<QuicConfig>();
    return o;
  }

  // Unlike Options, this reuses config_ across dials, so both connections of a zero-RTT case share
  // one QuicConfig.
  QuicConn::DialOptions Ours(const testing::QuicTestServer& srv, bool early) {
    auto o = Options(srv.Port());
    o.early = early;
    o.config = config_;
    return o;
  }

  // The socket is opened and bound to an ephemeral port in the peer's address family on io_'s
  // executor, then moved into Dial; each connection gets a QuicStreamApp for its streams.
  asio::awaitable<Result<QuicConnPtr>> Dial(QuicConn::DialOptions o) {
    asio::ip::udp::socket s(io_.get_executor());
    s.open(o.peer.protocol());
    s.bind(asio::ip::udp::endpoint(o.peer.protocol(), 0));
    co_return co_await QuicConn::Dial(async::Context(), std::move(s), std::move(o),
                                      [](QuicConn& c) { return std::make_unique<QuicStreamApp>(c); });
  }

  // One DNS exchange on a new stream: length-prefixed query with FIN, length-prefixed reply.
  static asio::awaitable<Result<dnsmsg::Message>> Ask(QuicConnPtr conn, dnsmsg::Message q) {
    auto st = co_await QuicStreamApp::Open(async::Context(), conn);
    if (!st) co_return st.error();
    std::string wire;
    if (auto e = q.Pack(wire); e) co_return e;
    std::string out;
    // Two-byte big-endian length prefix: a 300-byte query gives 0x01, 0x2C ahead of the message.
    out += char(wire.size() >> 8);
    out += char(wire.size() & 0xff);
    out += wire;
    if (auto e = (*st)->Write(out, true)) co_return e;
    uint8_t len[2];
    if (auto e = co_await (*st)->ReadFull(len)) co_return e;
    // The reply length is rebuilt the same way, so 0x01, 0x2C sizes the body at 300 bytes;
    // ReadFull then waits for all of them or returns an error.
    std::vector<uint8_t> body(len[0] << 8 | len[1]);
    if (auto e = co_await (*st)->ReadFull(body)) co_return e;
    dnsmsg::Message m;
    if (auto e =
            dnsmsg::Message::Unpack(std::string_view(reinterpret_cast<char*>(body.data()), body.size()), m)) {
      co_return e;
    }
    co_return m;
  }

  static testing::CertFiles cert;
  static testing::Knotd* knotd;
  std::shared_ptr<tls::SessionCache> sessions_ = std::make_shared<tls::SessionCache>();
  QuicConfigPtr config_ = std::make_shared<QuicConfig>();
  std::unique_ptr<GoQuicServer> server_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};
testing::CertFiles QuicConnTest::cert;
testing::Knotd* QuicConnTest::knotd = nullptr;

TEST_F(QuicConnTest, ExchangesOnStreams) {
  // RunSync hands back an optional around the coroutine's Result, so its presence is asserted
  // before the Result is looked at.
  auto r =
      testing::RunSync(io_.get_executor(), [&]() -> asio::awaitable<std::optional<Result<dnsmsg::Message>>> {
        auto conn = co_await Dial(Options(server_->DoqPort()));
        if (!conn) co_return conn.error();
        auto m = co_await Ask(*conn, testing::Query("a.test.", dnsmsg::kTypeA, 0));
        (*conn)->Close(0);
        co_return m;
      }());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok()) << r->error().Text();
  ASSERT_EQ((*r)->answer.size(), 1u);
}

// A connection that resumes from the first one's ticket sends its query in 0-RTT; when the server
// refuses early data the query is sent again after the handshake and still answered. The
// address-validation token of the first connection goes out with the second.
TEST_F(QuicConnTest, ZeroRttAcceptedOrRejectedIsAnswered) {
  // Each case starts with an empty session cache and a new config, so its first connection has
  // neither a ticket nor a token, as the checks on out.first require.
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "accepted" : "rejected");
    sessions_ = std::make_shared<tls::SessionCache>();
    config_ = std::make_shared<QuicConfig>();
    testing::QuicTestServer srv({cert.cert, cert.key, allow});
    struct Out {
      QuicConnInfo first, second;
      bool returned_early = false;
      Error err;
      size_t answers = 0;
    };
    auto out = testing::RunSync(io_.get_executor(), [&]() -> asio::awaitable<Out> {
      Out o;
      auto c1 = co_await Dial(Ours(srv, true));
      if (!c1) co_return Out{{}, {}, false, c1.error()};
      auto a1 = co_await Ask(*c1, testing::Query("a.test.", dnsmsg::kTypeA, 0));
      // The ticket travels after the handshake; the answer came later than it.
      o.first = (*c1)->Info();
      (*c1)->Close(0);
      auto c2 = co_await Dial(Ours(srv, true));
      if (!c2) co_return Out{{}, {}, false, c2.error()};
      // True when Dial with early set returned before the handshake finished, so the following Ask
      // goes out as 0-RTT data.
      o.returned_early = !(*c2)->Info().handshake_done;
      auto a2 = co_await Ask(*c2, testing::Query("a.test.", dnsmsg::kTypeA, 0));
      if (!a2) o.err = a2.error();
      o.answers = a2 ? a2->answer.size() : 0;
      o.second = (*c2)->Info();
      (*c2)->Close(0);
      co_return o;
    }());
    ASSERT_TRUE(out.err.ok()) << out.err.Text();
    EXPECT_FALSE(out.first.resumed);
    EXPECT_FALSE(out.first.early_data_sent);
    EXPECT_EQ(out.answers, 1u);
    EXPECT_TRUE(out.returned_early);
    EXPECT_TRUE(out.second.resumed);
    EXPECT_TRUE(out.second.early_data_sent);
    EXPECT_EQ(out.second.early_data_rejected, !allow);
    EXPECT_EQ(srv.EarlyDataAccepted(), allow ? 1 : 0);
    EXPECT_TRUE(out.second.token_sent);
    EXPECT_EQ(srv.TokensReceived(), 1);
    // Two queries in both cases: a 0-RTT query the server refused is counted once, after it is
    // resent.
    EXPECT_EQ(srv.Queries(), 2);
  }
}

// With room for one server and ten tokens, twelve puts keep "2" to "11" and Pop gives the newest,
// "11"; a put for "b" then evicts all of "a".
TEST(QuicTokenStore, OneServerTenTokensNewestFirst) {
  QuicTokenStore store(1, 10);
  for (int i = 0; i < 12; ++i) store.Put("a", std::to_string(i));
  EXPECT_EQ(store.Size("a"), 10u);
  EXPECT_EQ(store.Pop("a"), "11");
  store.Put("b", "x");  // a second server pushes the first out
  EXPECT_EQ(store.Size("a"), 0u);
  EXPECT_EQ(store.Pop("a"), std::nullopt);
  EXPECT_EQ(store.Pop("b"), "x");
  EXPECT_EQ(store.Pop("b"), std::nullopt);
}

}  // namespace
}  // namespace ombrix::net
