// The HTTP/3 half of DNS over HTTPS: the probe race between a QUIC and a TLS handshake both ways,
// HTTP/3 alone without a race, and the transport's life, against the Go test server on loopback.
#include "dns/upstream/doh_h3.h"

#include <future>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "common/base64.h"
#include "dns/dns_test_util.h"
#include "dns/upstream/dialer.h"
#include "dns/upstream/doh.h"
#include "dnsmsg/util.h"
#include "support/ask.h"
#include "support/go_quic_server.h"
#include "support/knotd.h"
#include "support/test_ca.h"

namespace ombrix::dns {
namespace {

using namespace std::chrono_literals;
using testutil::RunSync;

class DohH3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert = testing::TestCa::Get().Localhost();
    knotd = new testing::Knotd();
    // Its TCP side on the HTTP/3 port accepts and stays silent: QUIC wins the race there. Its
    // TLS port has nothing on UDP: TLS wins there.
    server = new testing::GoQuicServer({cert.cert, cert.key, knotd->Addr(), 0, 0, 30000, true});
  }
  static void TearDownTestSuite() {
    delete server;
    delete knotd;
  }

  H3Upstream Upstream(uint16_t port, std::vector<std::string> versions = {"http/1.1", "h2", "h3"}) {
    H3Upstream up;
    up.host = "127.0.0.1:" + std::to_string(port);
    up.url = "https://" + up.host + "/dns-query";
    up.server_name = "127.0.0.1";
    up.http_versions = std::move(versions);
    up.dialer = NewDnsDialer(nullptr);
    up.quic_config = std::make_shared<QuicConfigHolder>();
    return up;
  }
  std::shared_ptr<const tls::TlsConfig> Tls(const H3Upstream& up) {
    auto t = std::make_shared<tls::TlsConfig>();
    t->server_name = up.server_name;
    t->next_protos = up.http_versions;
    t->session_cache = std::make_shared<tls::SessionCache>();
    return *tls::GetTlsConfig({t, ""});
  }
  Result<std::shared_ptr<Http3Transport>> Create(const H3Upstream& up, std::chrono::milliseconds limit = 3s) {
    struct Out {
      std::optional<Result<std::shared_ptr<Http3Transport>>> r;
    };
    auto out = RunSync(rt_.Next(), [](auto up, auto tls, auto limit) -> asio::awaitable<Out> {
      auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), limit);
      auto r = co_await CreateTransportH3(ctx, up, tls);
      cancel();
      co_return Out{std::move(r)};
    }(up, Tls(up), limit));
    return std::move(*out.r);
  }
  struct Reply {
    int status = 0;
    Error err;
  };
  Reply Get(const std::shared_ptr<Http3Transport>& t, std::chrono::milliseconds limit = 3s) {
    return RunSync(rt_.Next(), [](auto t, auto limit) -> asio::awaitable<Reply> {
      net::Http3Request req;
      req.authority = "127.0.0.1";
      req.path = "/dns-query?dns=" + Base64UrlEncode(*testing::Query("a.test.", dnsmsg::kTypeA, 0).Pack());
      auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), limit);
      auto r = co_await t->RoundTrip(ctx, req);
      cancel();
      if (!r) co_return Reply{0, r.error()};
      co_return Reply{r->status, {}};
    }(t, limit));
  }

  static testing::CertFiles cert;
  static testing::Knotd* knotd;
  static testing::GoQuicServer* server;
  async::Runtime rt_{2};
};
testing::CertFiles DohH3Test::cert;
testing::Knotd* DohH3Test::knotd = nullptr;
testing::GoQuicServer* DohH3Test::server = nullptr;

TEST_F(DohH3Test, QuicFasterChoosesHttp3) {
  auto t = Create(Upstream(server->H3Port()));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto r = Get(*t);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.status, 200);
}

TEST_F(DohH3Test, QuicBlockedLetsTlsWin) {
  auto t = Create(Upstream(server->TlsPort()));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "TLS was faster than QUIC, prefer it");
}

TEST_F(DohH3Test, Http3AloneRunsNoRace) {
  // Against the TLS-only port the transport is made all the same, and each request then fails
  // on QUIC.
  auto up = Upstream(server->TlsPort(), {"h3"});
  auto t = Create(up);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto r = Get(*t, 300ms);
  ASSERT_FALSE(r.err.ok());
  EXPECT_TRUE(r.err.Is(async::DeadlineExceeded())) << r.err.Text();
  // Against a QUIC server it works.
  auto ok = Create(Upstream(server->H3Port(), {"h3"}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(Get(*ok).status, 200);
}

TEST_F(DohH3Test, NotAllowedOrUndialable) {
  auto no = Create(Upstream(server->H3Port(), {"http/1.1", "h2"}));
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error().Text(), "HTTP3 support is not enabled");
  auto up = Upstream(53, {"h3"});
  up.host = "nonsense-without-port";
  auto bad = Create(up);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("failed to dial: ", 0), 0u) << bad.error().Text();
}

TEST_F(DohH3Test, ClosedTransportRefusesRequests) {
  auto t = Create(Upstream(server->H3Port(), {"h3"}));
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(Get(*t).status, 200);
  (*t)->Close();
  auto r = Get(*t);
  EXPECT_EQ(r.err.Text(), "use of closed network connection");
}

// The DNS-over-HTTPS client over HTTP/3.

class DohOverH3 : public DohH3Test {
 protected:
  std::string Url(uint16_t port) { return "https://127.0.0.1:" + std::to_string(port) + "/dns-query"; }
  std::shared_ptr<DoHClient> Client(uint16_t port, bool prefer_h3,
                                    std::map<std::string, std::string> params = {}) {
    return *NewDoHClient(Url(port), nullptr, prefer_h3, params);
  }
  MsgResult Ask(const std::shared_ptr<DoHClient>& c, uint16_t id = 4660) {
    return ombrix::testing::Ask(rt_.Next(), *c, testutil::QueryPtr("a.test.", dnsmsg::kTypeA, id));
  }
};

TEST_F(DohOverH3, H3TrueAnswersOverOneConnection) {
  const int before = server->Connections().h3;
  auto c = Client(server->H3Port(), false, {{"h3", "true"}});
  auto r = Ask(c);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.msg->id, 4660);
  EXPECT_EQ(dnsmsg::MsgToLogString(*r.msg), "[192.0.2.1] A");
  EXPECT_TRUE(c->UsesHttp3());
  std::vector<std::future<MsgResult>> futs;
  for (int i = 0; i < 64; ++i) {
    futs.push_back(asio::co_spawn(
        rt_.Next(), c->ExchangeContext({}, testutil::QueryPtr("a.test.", 1, uint16_t(i))), asio::use_future));
  }
  for (int i = 0; i < 64; ++i) {
    auto m = futs[i].get();
    ASSERT_TRUE(m.err.ok()) << m.err.Text();
    EXPECT_EQ(m.msg->id, i);
  }
  EXPECT_TRUE(server->WaitConnections("h3", before + 1));  // counted from the server's log, a moment later
  EXPECT_EQ(server->Connections().h3, before + 1);
}

TEST_F(DohOverH3, ProbeRaceDecidesWhenTheClientIsMade) {
  // QUIC answers and TCP stalls: HTTP/3.
  auto quic = Client(server->H3Port(), true);
  ASSERT_TRUE(Ask(quic).err.ok());
  EXPECT_TRUE(quic->UsesHttp3());
  // Nothing on UDP: TLS wins and HTTP/2 serves.
  auto tls = Client(server->TlsPort(), true);
  auto r = Ask(tls);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_FALSE(tls->UsesHttp3());
}

TEST_F(DohOverH3, H3TrueWithoutQuicFailsEachQuery) {
  auto c = Client(server->TlsPort(), false, {{"h3", "true"}});
  c->SetTimeoutsForTest(300ms, 5min, 30s);
  auto r = Ask(c);
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.Text().rfind("requesting " + Url(server->TlsPort()) + "?dns=", 0), 0u) << r.err.Text();
  EXPECT_TRUE(r.err.IsTimeout()) << r.err.Text();
}

// A certificate that does not carry the name asked for fails the query with the verification's own
// words, not with the request's time-out, and the same again on the next query.
TEST_F(DohOverH3, CertificateNameFailureSaysVerificationFailed) {
  auto c = Client(server->H3Port(), false, {{"h3", "true"}, {"name-cert-verify", "wrong.test"}});
  for (int i = 0; i < 2; ++i) {
    auto r = Ask(c);
    ASSERT_FALSE(r.err.ok());
    EXPECT_NE(r.err.Text().find("tls: failed to verify certificate: "), std::string::npos) << r.err.Text();
    EXPECT_FALSE(r.err.IsTimeout()) << r.err.Text();
  }
}

TEST_F(DohOverH3, ServerRestartIsCuredOnANewClient) {
  testing::GoQuicServer own({cert.cert, cert.key, knotd->Addr()});
  auto c = Client(own.H3Port(), false, {{"h3", "true"}});
  ASSERT_TRUE(Ask(c).err.ok());
  own.Restart();  // the old connection draws a stateless reset
  auto r = Ask(c);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_TRUE(own.WaitConnections("h3", 1));
}

TEST(FormatDuration, AsGoWritesIt) {
  EXPECT_EQ(FormatDuration(std::chrono::microseconds(23400)), "23.4ms");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(850)), "850ns");
  EXPECT_EQ(FormatDuration(std::chrono::microseconds(12)), "12µs");
}

}  // namespace
}  // namespace ombrix::dns
