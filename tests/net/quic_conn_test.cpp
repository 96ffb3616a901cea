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
#include "support/test_ca.h"
#include "component/ca/tls_config.h"

namespace ombrix::net {
namespace {

using testing::GoQuicServer;

class QuicConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_ = testing::TestCA::Get().Localhost();
    knotd_ = new testing::Knotd();
  }
  static void TearDownTestSuite() { delete knotd_; }
  void SetUp() override {
    server_ = std::make_unique<GoQuicServer>(GoQuicServer::Options{cert_.cert, cert_.key, knotd_->Addr(), 0, 0, 30000});
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  QuicConn::DialOptions Options(uint16_t port, std::string alpn = "doq") {
    QuicConn::DialOptions o;
    o.peer = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto tls = std::make_shared<ca::TLSConfig>();
    tls->server_name = "dns.test";
    tls->next_protos = {alpn};
    tls->session_cache = sessions_;
    o.tls = *ca::GetTLSConfig({tls, ""});
    o.config = std::make_shared<QuicConfig>();
    return o;
  }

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
    out += char(wire.size() >> 8);
    out += char(wire.size() & 0xff);
    out += wire;
    if (auto e = (*st)->Write(out, true)) co_return e;
    uint8_t len[2];
    if (auto e = co_await (*st)->ReadFull(len)) co_return e;
    std::vector<uint8_t> body(len[0] << 8 | len[1]);
    if (auto e = co_await (*st)->ReadFull(body)) co_return e;
    dnsmsg::Message m;
    if (auto e = dnsmsg::Message::Unpack(std::string_view(reinterpret_cast<char*>(body.data()), body.size()), m)) {
      co_return e;
    }
    co_return m;
  }

  static testing::CertFiles cert_;
  static testing::Knotd* knotd_;
  std::shared_ptr<ca::SessionCache> sessions_ = std::make_shared<ca::SessionCache>();
  std::unique_ptr<GoQuicServer> server_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};
testing::CertFiles QuicConnTest::cert_;
testing::Knotd* QuicConnTest::knotd_ = nullptr;

TEST_F(QuicConnTest, ExchangesOnStreams) {
  auto r = testing::RunSync(io_.get_executor(), [&]() -> asio::awaitable<std::optional<Result<dnsmsg::Message>>> {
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

}  // namespace
}  // namespace ombrix::net
