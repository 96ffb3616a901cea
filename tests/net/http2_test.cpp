#include "net/http2.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "async/runtime.h"
#include "common/base64.h"
#include "net/tls_stream.h"
#include "support/dns_peers.h"
#include "support/eventually.h"
#include "support/h2_server.h"
#include "support/messages.h"

namespace ombrix::net::http {
namespace {

using namespace std::chrono_literals;
using ombrix::testing::RunSync;
using testing::Eventually;
using testing::H2Reply;
using testing::H2Request;
using testing::H2TestServer;
using testing::OpenSockets;
using testing::TestCA;
using Clock = std::chrono::steady_clock;

class Http2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestCA::Get(); }

  // A session over TLS to 127.0.0.1:port; `ended` is set when it ends.
  std::shared_ptr<Http2Session> Connect(uint16_t port, Http2Session::Options opts = {}) {
    auto ended = ended_;
    auto r = RunSync(rt_.Next(), [&]() -> asio::awaitable<std::shared_ptr<Http2Session>> {
      SimpleDialer dialer;
      auto conn = co_await dialer.DialContext({}, "tcp", "127.0.0.1:" + std::to_string(port));
      if (!conn) co_return nullptr;
      auto base = std::make_shared<ca::TLSConfig>();
      base->server_name = "dns.test";
      base->next_protos = {"h2"};
      auto tls = TlsStream::New(*conn, *ca::GetTLSConfig({base, ""}), "");
      if (!tls || co_await (*tls)->Handshake({}, 5s)) co_return nullptr;
      EXPECT_EQ((*tls)->NegotiatedProtocol(), std::string("h2"));
      auto s = Http2Session::Start(std::shared_ptr<Stream>(std::move(*tls)), opts,
                                   [ended] { ended->store(true); });
      co_return s ? *s : nullptr;
    }());
    EXPECT_NE(r, nullptr);
    return r;
  }
  static Request Get(const std::string& path) {
    Request req = NewRequest("GET", "dns.test", path);
    req.headers.Add("Accept", "application/dns-message");
    return req;
  }
  Result<Response> Do(const std::shared_ptr<Http2Session>& s, const std::string& path,
                      async::Context ctx = {}) {
    // Result has no empty state: the future carries it wrapped.
    return RunSync(rt_.Next(),
                   [&]() -> asio::awaitable<std::optional<Result<Response>>> {
                     co_return co_await s->RoundTrip(ctx, Get(path));
                   }())
        .value();
  }

  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  async::Runtime rt_{4};
};

TEST_F(Http2Test, RequestsFromManyThreadsShareOneConnection) {
  H2TestServer srv([](const H2Request& r) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.authority, "dns.test");
    EXPECT_EQ(r.headers,
              (std::vector<std::pair<std::string, std::string>>{{"accept", "application/dns-message"}}));
    return H2Reply::Ok(r.path);
  });
  auto s = Connect(srv.Port());
  ASSERT_TRUE(s);
  std::vector<std::future<std::optional<Result<Response>>>> futs;
  for (int i = 0; i < 64; ++i) {
    futs.push_back(asio::co_spawn(
        rt_.Next(),
        [s, i]() -> asio::awaitable<std::optional<Result<Response>>> {
          co_return co_await s->RoundTrip({}, Get("/q" + std::to_string(i)));
        },
        asio::use_future));
  }
  for (int i = 0; i < 64; ++i) {
    auto r = futs[i].get().value();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "/q" + std::to_string(i));
  }
  EXPECT_EQ(srv.Tls().Accepted(), 1);
  EXPECT_EQ(srv.Requests(), 64);
  EXPECT_TRUE(s->Usable());
  EXPECT_EQ(s->Active(), 0);
}

TEST_F(Http2Test, StreamResetAndGoaway) {
  H2TestServer srv([](const H2Request& r) {
    if (r.path == "/reset") return H2Reply::Of(H2Reply::kReset, 2);  // INTERNAL_ERROR
    if (r.path == "/goaway") return H2Reply::Of(H2Reply::kGoaway);
    if (r.path == "/large") return H2Reply::Ok(std::string(70000, 'x'));
    return H2Reply::Ok("fine");
  });
  auto s = Connect(srv.Port());
  ASSERT_TRUE(s);
  auto reset = Do(s, "/reset");
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().Text(), "http2: stream error: stream ID 1; INTERNAL_ERROR");
  EXPECT_FALSE(reset.error().Is(ErrUnprocessed()));
  auto large = Do(s, "/large");
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().Text(), "http2: response body too large");
  EXPECT_TRUE(large.error().Is(ErrBodyTooLarge()));
  // The connection carries on after both.
  ASSERT_TRUE(Do(s, "/").ok());
  EXPECT_TRUE(s->Usable());
  // A GOAWAY that leaves this request out: it was not processed and may go elsewhere.
  auto away = Do(s, "/goaway");
  ASSERT_FALSE(away.ok());
  EXPECT_TRUE(away.error().Is(ErrUnprocessed())) << away.error().Text();
  EXPECT_FALSE(s->Usable());
  EXPECT_TRUE(Do(s, "/").error().Is(ErrUnprocessed()));
  EXPECT_TRUE(Eventually([&] { return ended_->load(); }));
}

TEST_F(Http2Test, PingsAQuietConnectionAndClosesItWhenIdle) {
  H2TestServer srv([](const H2Request&) { return H2Reply::Ok("x"); });
  Http2Session::Options o;
  o.ping_after = 100ms;
  o.ping_timeout = 1s;
  o.idle_close = 700ms;
  auto s = Connect(srv.Port(), o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Do(s, "/").ok());
  const auto idle_from = Clock::now();
  EXPECT_TRUE(Eventually([&] { return srv.Pings() >= 2; })) << srv.Pings();
  EXPECT_TRUE(s->Usable());  // answered pings keep it alive
  EXPECT_TRUE(Eventually([&] { return ended_->load(); }));
  EXPECT_GE(Clock::now() - idle_from, 600ms);
  EXPECT_FALSE(s->Usable());
}

TEST_F(Http2Test, AServerThatStopsAnsweringIsFoundByThePing) {
  // The server agrees to HTTP/2 and then neither reads nor answers.
  Http2Session::Options o;
  o.ping_after = 100ms;
  o.ping_timeout = 200ms;
  testing::TlsTestServer::Options tls_opts;
  tls_opts.alpn = {"h2"};
  testing::TlsTestServer deaf(tls_opts, [](testing::TlsConn& c) {
    while (!c.ReadSome().empty()) {  // everything read, nothing answered
    }
  });
  auto s = Connect(deaf.Port(), o);
  ASSERT_TRUE(s);
  const auto start = Clock::now();
  EXPECT_TRUE(Eventually([&] { return ended_->load(); }));
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_GE(s->PingsSent(), 1);
}

TEST_F(Http2Test, CancelledRequestsLeaveTheOthersAlone) {
  H2TestServer srv([](const H2Request& r) {
    if (r.path == "/slow") return H2Reply::Of(H2Reply::kSilent);
    return H2Reply::Ok("ok");
  });
  auto s = Connect(srv.Port());
  ASSERT_TRUE(s);
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 100ms);
  const auto start = Clock::now();
  auto slow = Do(s, "/slow", ctx);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().Is(async::DeadlineExceeded()));
  EXPECT_LT(Clock::now() - start, 1s);
  auto ok = Do(s, "/");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->body, "ok");
  EXPECT_TRUE(Eventually([&] { return s->Active() == 0; }));
}

TEST_F(Http2Test, UnboundAnswersADnsQuery) {
  testing::Unbound unbound;
  auto s = Connect(unbound.HttpsPort());
  ASSERT_TRUE(s);
  auto q = ombrix::testing::Query("a.test.", dnsmsg::kTypeA, 0);
  auto r = Do(s, "/dns-query?dns=" + Base64URLEncode(*q.Pack()));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  dnsmsg::Message reply;
  ASSERT_FALSE(dnsmsg::Message::Unpack(r->body, reply));
  EXPECT_EQ(reply.answer.size(), 1u);
}

}  // namespace
}  // namespace ombrix::net::http
