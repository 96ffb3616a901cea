// HTTP/3 over our QUIC connection against two independent servers on loopback: the Go test server
// (DNS over HTTPS in front of knotd) and gtlsserver, ngtcp2's HTTP/3 file server.
#include "net/http3.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "async/runtime.h"
#include "common/base64.h"
#include "component/ca/tls_config.h"
#include "dnsmsg/message.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/go_quic_server.h"
#include "support/knotd.h"
#include "support/messages.h"
#include "support/test_ca.h"

namespace ombrix::net {
namespace {

using namespace std::chrono_literals;

// Whether something holds UDP port `port` on 127.0.0.1.
bool UdpPortTaken(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
  ::close(fd);
  return taken;
}

std::string DnsPath(uint16_t id = 0) {
  auto wire = testing::Query("a.test.", dnsmsg::kTypeA, id).Pack();
  return "/dns-query?dns=" + Base64URLEncode(*wire);
}

// What a connection knows about itself, read on its own thread.
QuicConnInfo InfoOf(const QuicConnPtr& conn) {
  return testing::RunSync(conn->get_executor(),
                          [](QuicConnPtr c) -> asio::awaitable<QuicConnInfo> { co_return c->Info(); }(conn));
}

class Http3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert = testing::TestCA::Get().Localhost();
    knotd = new testing::Knotd();
    server = new testing::GoQuicServer({cert.cert, cert.key, knotd->Addr()});
  }
  static void TearDownTestSuite() {
    delete server;
    delete knotd;
  }

  // A round-tripper to 127.0.0.1:port; its connections dial with 0-RTT when a ticket allows.
  std::shared_ptr<Http3RoundTripper> Transport(uint16_t port) {
    auto tls = std::make_shared<ca::TLSConfig>();
    tls->server_name = "dns.test";
    tls->next_protos = {"h3"};
    tls->session_cache = sessions_;
    auto cfg = *ca::GetTLSConfig({tls, ""});
    auto quic = std::make_shared<QuicConfig>();
    return std::make_shared<Http3RoundTripper>(
        [cfg, quic, port](async::Context ctx) -> asio::awaitable<Result<QuicConnPtr>> {
          QuicConn::DialOptions o;
          o.peer = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
          o.tls = cfg;
          o.config = quic;
          o.early = true;
          asio::ip::udp::socket s(co_await asio::this_coro::executor, asio::ip::udp::v4());
          s.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
          co_return co_await QuicConn::Dial(ctx, std::move(s), std::move(o),
                                            [](QuicConn& c) { return std::make_unique<Http3App>(c); });
        });
  }
  struct Outcome {
    int status = 0;
    std::string body;
    Error err;
  };
  Outcome Get(const std::shared_ptr<Http3RoundTripper>& rt, const std::string& path,
              const asio::any_io_executor& ex) {
    return testing::RunSync(ex, [](auto rt, std::string path) -> asio::awaitable<Outcome> {
      Http3Request req;
      req.authority = "dns.test";
      req.path = path;
      req.headers = {{"accept", "application/dns-message"}};
      auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 5s);
      auto r = co_await rt->RoundTrip(ctx, req, false);
      cancel();
      if (!r) co_return Outcome{0, {}, r.error()};
      co_return Outcome{r->status, r->body, {}};
    }(rt, path));
  }

  static testing::CertFiles cert;
  static testing::Knotd* knotd;
  static testing::GoQuicServer* server;
  std::shared_ptr<ca::SessionCache> sessions_ = std::make_shared<ca::SessionCache>();
  async::Runtime rt_{4};
};
testing::CertFiles Http3Test::cert;
testing::Knotd* Http3Test::knotd = nullptr;
testing::GoQuicServer* Http3Test::server = nullptr;

TEST_F(Http3Test, DnsOverHttp3GetIsAnswered) {
  auto rt = Transport(server->H3Port());
  auto out = Get(rt, DnsPath(0), rt_.Next());
  ASSERT_TRUE(out.err.ok()) << out.err.Text();
  EXPECT_EQ(out.status, 200);
  dnsmsg::Message m;
  ASSERT_TRUE(dnsmsg::Message::Unpack(out.body, m).ok());
  ASSERT_EQ(m.answer.size(), 1u);
  auto missing = Get(rt, "/nowhere", rt_.Next());
  ASSERT_TRUE(missing.err.ok()) << missing.err.Text();
  EXPECT_EQ(missing.status, 404);
}

TEST_F(Http3Test, SixtyFourRequestsShareOneConnection) {
  const int before = server->Connections().h3;
  auto rt = Transport(server->H3Port());
  std::vector<std::future<Outcome>> futs;
  for (int i = 0; i < 64; ++i) {
    futs.push_back(
        std::async(std::launch::async, [&, i] { return Get(rt, DnsPath(uint16_t(i)), rt_.Next()); }));
  }
  for (auto& f : futs) {
    auto out = f.get();
    ASSERT_TRUE(out.err.ok()) << out.err.Text();
    EXPECT_EQ(out.status, 200);
  }
  EXPECT_TRUE(server->WaitConnections("h3", before + 1));
  EXPECT_TRUE(server->WaitConnections("h3", before + 1));  // counted from the server's log, a moment later
  EXPECT_EQ(server->Connections().h3, before + 1);
}

TEST_F(Http3Test, SecondConnectionSendsItsRequestInZeroRtt) {
  auto first = Transport(server->H3Port());
  ASSERT_TRUE(Get(first, DnsPath(), rt_.Next()).err.ok());
  first->Close();
  const int zero_rtt = server->Connections().zero_rtt;
  auto second = Transport(server->H3Port());
  auto out = Get(second, DnsPath(), rt_.Next());
  ASSERT_TRUE(out.err.ok()) << out.err.Text();
  EXPECT_EQ(out.status, 200);
  auto conn = second->Connection();
  ASSERT_NE(conn, nullptr);
  // Read on the connection's own thread.
  auto info = InfoOf(conn);
  EXPECT_TRUE(info.resumed);
  EXPECT_TRUE(info.early_data_sent);
  EXPECT_FALSE(info.early_data_rejected);
  // Counted from the server's log, a moment after the answer.
  EXPECT_TRUE(testing::Eventually([&] { return server->Connections().zero_rtt != zero_rtt; }));
  EXPECT_EQ(server->Connections().zero_rtt, zero_rtt + 1);
}

// gtlsserver, ngtcp2's HTTP/3 file server, serving a file that holds a DNS reply with ID 0: it
// ignores the query string, so the file answers a DoH GET.
class GtlsServer {
 public:
  explicit GtlsServer(const testing::CertFiles& cert)
      : cert_(cert), dir_(testing::MakeTempDir("ombrix-gtls")) {
    dnsmsg::Message reply = testing::Query("a.test.", dnsmsg::kTypeA, 0);
    reply.response = true;
    reply.answer.push_back(testing::ARecord("a.test.", {192, 0, 2, 7}));
    testing::WriteFile(dir_ + "/dns-query", *reply.Pack());
    port_ = testing::FreeLoopbackPort();
    Start();
  }
  ~GtlsServer() {
    d_.Stop();
    std::filesystem::remove_all(dir_);
  }
  // A new process: its connections, and the key its tickets were made with, are gone.
  void Restart() {
    d_.Stop();
    Start();
  }
  uint16_t Port() const { return port_; }
  std::string Log() const { return testing::ReadFile(dir_ + "/log"); }

 private:
  void Start() {
    ASSERT_TRUE(d_.Start(
        {"/usr/sbin/gtlsserver", "-q", "-d", dir_, "127.0.0.1", std::to_string(port_), cert_.key, cert_.cert},
        dir_ + "/log"));
    ASSERT_TRUE(d_.WaitReady([&] { return UdpPortTaken(port_); }));
  }
  testing::CertFiles cert_;
  std::string dir_;
  uint16_t port_ = 0;
  testing::Daemon d_;
};

TEST_F(Http3Test, IndependentFileServerAnswers) {
  GtlsServer srv(cert);
  auto out = Get(Transport(srv.Port()), DnsPath(0), rt_.Next());
  ASSERT_TRUE(out.err.ok()) << out.err.Text() << srv.Log();
  EXPECT_EQ(out.status, 200);
  dnsmsg::Message m;
  ASSERT_TRUE(dnsmsg::Message::Unpack(out.body, m).ok());
  ASSERT_EQ(m.answer.size(), 1u);
}

// A restarted server cannot read the ticket of its former self: the request sent in 0-RTT is
// refused with it, sent again after the handshake, and answered.
TEST_F(Http3Test, RejectedZeroRttRequestIsResent) {
  GtlsServer srv(cert);
  auto first = Transport(srv.Port());
  ASSERT_TRUE(Get(first, DnsPath(), rt_.Next()).err.ok()) << srv.Log();
  std::this_thread::sleep_for(50ms);  // the ticket travels after the answer
  first->Close();
  srv.Restart();
  auto second = Transport(srv.Port());
  auto out = Get(second, DnsPath(), rt_.Next());
  ASSERT_TRUE(out.err.ok()) << out.err.Text() << srv.Log();
  EXPECT_EQ(out.status, 200);
  auto conn = second->Connection();
  ASSERT_NE(conn, nullptr);
  auto info = InfoOf(conn);
  EXPECT_TRUE(info.early_data_sent);
  EXPECT_TRUE(info.early_data_rejected);
  EXPECT_FALSE(info.resumed);
}

}  // namespace
}  // namespace ombrix::net
