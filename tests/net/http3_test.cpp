// HTTP/3 over our QUIC connection against two independent servers on loopback, the Go test server
// (DNS over HTTPS in front of knotd) and gtlsserver, ngtcp2's HTTP/3 file server; and against our
// own server, which breaks the rules on header sizes.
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
#include "dnsmsg/message.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/go_quic_server.h"
#include "support/knotd.h"
#include "support/memory.h"
#include "support/messages.h"
#include "support/quic_test_server.h"
#include "support/test_ca.h"
#include "tls/tls_config.h"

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
  return "/dns-query?dns=" + Base64UrlEncode(*wire);
}

// What a connection knows about itself, read on its own thread.
QuicConnInfo InfoOf(const QuicConnPtr& conn) {
  return testing::RunSync(conn->get_executor(),
                          [](QuicConnPtr c) -> asio::awaitable<QuicConnInfo> { co_return c->Info(); }(conn));
}

// A client side: round-tripper and requests.
class Http3Client : public ::testing::Test {
 protected:
  // A round-tripper to 127.0.0.1:port; its connections dial with 0-RTT when a ticket allows.
  std::shared_ptr<Http3RoundTripper> Transport(uint16_t port) {
    auto tls = std::make_shared<tls::TlsConfig>();
    tls->server_name = "dns.test";
    tls->next_protos = {"h3"};
    tls->session_cache = sessions_;
    auto cfg = *tls::GetTlsConfig({tls, ""});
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
    std::vector<std::pair<std::string, std::string>> headers;
    size_t header_bytes = 0;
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
      if (!r) co_return Outcome{0, {}, r.error(), {}, 0};
      co_return Outcome{r->status, r->body, {}, r->headers, r->header_bytes};
    }(rt, path));
  }

  std::shared_ptr<tls::SessionCache> sessions_ = std::make_shared<tls::SessionCache>();
  async::Runtime rt_{4};
};

class Http3Test : public Http3Client {
 protected:
  static void SetUpTestSuite() {
    cert = testing::TestCa::Get().Localhost();
    knotd = new testing::Knotd();
    server = new testing::GoQuicServer({cert.cert, cert.key, knotd->Addr()});
  }
  static void TearDownTestSuite() {
    delete server;
    delete knotd;
  }

  static testing::CertFiles cert;
  static testing::Knotd* knotd;
  static testing::GoQuicServer* server;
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

// Our own HTTP/3 server: its header blocks are as large, and its interim responses as many, as a
// test asks.
class Http3LimitsTest : public Http3Client {
 protected:
  std::unique_ptr<testing::QuicTestServer> Server(size_t header_bytes = 3 << 20, int interim_blocks = 3) {
    auto cert = testing::TestCa::Get().Localhost();
    testing::QuicTestServer::Options o;
    o.cert_file = cert.cert;
    o.key_file = cert.key;
    o.http3 = true;
    o.header_bytes = header_bytes;
    o.interim_blocks = interim_blocks;
    return std::make_unique<testing::QuicTestServer>(o);
  }
  static void ExpectAnswer(const Outcome& out) {
    ASSERT_TRUE(out.err.ok()) << out.err.Text();
    EXPECT_EQ(out.status, 200);
    dnsmsg::Message m;
    ASSERT_TRUE(dnsmsg::Message::Unpack(out.body, m).ok());
    ASSERT_EQ(m.answer.size(), 1u);
  }
};

// A header block of megabytes of tiny fields: the request fails at the ceiling, its stream is
// reset, and the connection goes on serving; what the client held stays near the ceiling.
TEST_F(Http3LimitsTest, HugeHeaderBlockResetsItsStreamOnly) {
  auto srv = Server(3 << 20);
  using Answer = testing::QuicTestServer::Answer;
  auto rt = Transport(srv->Port());
  ExpectAnswer(Get(rt, DnsPath(), rt_.Next()));
  const auto conn = rt->Connection();
  // The ceiling is announced: a well-behaved server sends no larger block.
  EXPECT_TRUE(testing::Eventually([&] {
    return srv->PeerMaxFieldSection() == static_cast<int64_t>(http::kMaxHeaderBytes);
  })) << srv->PeerMaxFieldSection();

  srv->SetAnswer(Answer::kHugeHeaderBlock, 1);
  testing::ResetPeakRss();
  const long before = testing::StatusKB("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  auto out = Get(rt, DnsPath(), rt_.Next());
  const long peak = testing::StatusKB("VmHWM:");
  ASSERT_FALSE(out.err.ok());
  EXPECT_EQ(out.err.Text(), "http3: response header block too large");
  EXPECT_TRUE(out.err.Is(http::ErrHeaderTooLarge()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // at the ceiling, not at a time-out
  // The server's 3 MB block is the largest thing held (and it is the server's).
  std::cerr << "peak resident memory grew by " << (peak - before) << " kB\n";
  EXPECT_LT(peak - before, 24 * 1024 * testing::kShadowScale);
  EXPECT_TRUE(testing::Eventually([&] { return srv->LastStreamCloseCode() == NGHTTP3_H3_EXCESSIVE_LOAD; }));

  ExpectAnswer(Get(rt, DnsPath(), rt_.Next()));
  EXPECT_EQ(rt->Connection(), conn);
}

// Interim (103) responses: their fields count toward the ceiling and are not kept; past the
// ceiling, or past the number of interim responses allowed, the request fails.
TEST_F(Http3LimitsTest, InterimResponsesCountTowardTheCeiling) {
  using Answer = testing::QuicTestServer::Answer;
  struct Case {
    size_t bytes;
    int blocks;
    const char* error;  // empty: answered
  } cases[] = {
      {16 * 1024, 3, ""},
      {30 * 1024, 3, "http3: response header block too large"},
      {100, http::kMaxInterimResponses, ""},
      {100, http::kMaxInterimResponses + 1, "http3: too many interim responses"},
  };
  for (const auto& c : cases) {
    auto srv = Server(c.bytes, c.blocks);
    srv->SetAnswer(Answer::kInterim);
    auto out = Get(Transport(srv->Port()), DnsPath(), rt_.Next());
    if (*c.error) {
      EXPECT_EQ(out.err.Text(), c.error) << c.bytes << " x " << c.blocks;
      continue;
    }
    ExpectAnswer(out);
    const std::vector<std::pair<std::string, std::string>> final_fields = {
        {"content-type", "application/dns-message"}};
    EXPECT_EQ(out.headers, final_fields);
    EXPECT_GT(out.header_bytes, c.bytes * c.blocks);
    EXPECT_LE(out.header_bytes, http::kMaxHeaderBytes);
  }
}

// 103 responses without end: the request fails after the allowed number, long before its time
// limit, and the server was stopped before it could send much.
TEST_F(Http3LimitsTest, EndlessInterimResponsesEndTheRequest) {
  using Answer = testing::QuicTestServer::Answer;
  auto srv = Server();
  srv->SetAnswer(Answer::kEndlessInterim, 1);
  auto rt = Transport(srv->Port());
  const auto start = std::chrono::steady_clock::now();
  auto out = Get(rt, DnsPath(), rt_.Next());
  EXPECT_EQ(out.err.Text(), "http3: too many interim responses");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(testing::Eventually([&] { return srv->LastStreamCloseCode() == NGHTTP3_H3_EXCESSIVE_LOAD; }));
  std::cerr << "interim responses made by the server: " << srv->InterimBytes() << " bytes\n";
  EXPECT_LT(srv->InterimBytes(), 4 << 20);
  ExpectAnswer(Get(rt, DnsPath(), rt_.Next()));
}

}  // namespace
}  // namespace ombrix::net
