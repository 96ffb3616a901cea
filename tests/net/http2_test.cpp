#include "net/http2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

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
using testing::TestCa;
using Clock = std::chrono::steady_clock;

class Http2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestCa::Get(); }

  // A session over TLS to 127.0.0.1:port; `ended` is set when it ends.
  std::shared_ptr<Http2Session> Connect(uint16_t port, Http2Session::Options opts = {}) {
    auto ended = ended_;
    auto r = RunSync(rt_.Next(), [&]() -> asio::awaitable<std::shared_ptr<Http2Session>> {
      SimpleDialer dialer;
      auto conn = co_await dialer.DialContext({}, "tcp", "127.0.0.1:" + std::to_string(port));
      if (!conn) co_return nullptr;
      auto base = std::make_shared<tls::TlsConfig>();
      base->server_name = "dns.test";
      base->next_protos = {"h2"};
      auto tls = TlsStream::New(*conn, *tls::GetTlsConfig({base, ""}), "");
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

// Interim (103) responses: their fields count toward the header ceiling and are not kept; past
// the ceiling, or past the number of interim responses allowed, the request fails.
TEST_F(Http2Test, InterimResponsesCountTowardTheCeiling) {
  struct Case {
    size_t fields;  // 1 kB "link" fields per interim response
    int blocks;
    const char* error;  // empty: answered
  } cases[] = {
      {16, 3, ""},
      {30, 3, "http2: response header block too large"},
      {1, kMaxInterimResponses, ""},
      {1, kMaxInterimResponses + 1, "http2: too many interim responses"},
  };
  for (const auto& c : cases) {
    H2TestServer srv([&](const H2Request&) {
      H2Reply r = H2Reply::Ok("answer");
      r.interim.assign(c.blocks, std::vector<std::pair<std::string, std::string>>(
                                     c.fields, {"link", std::string(1000, 'l')}));
      return r;
    });
    auto s = Connect(srv.Port());
    ASSERT_TRUE(s);
    auto r = Do(s, "/");
    if (*c.error) {
      ASSERT_FALSE(r.ok()) << c.fields << " x " << c.blocks;
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "answer");
    EXPECT_FALSE(r->headers.Has("link"));
    EXPECT_TRUE(r->headers.Has("content-type"));
  }
}

// A peer that never reads what the client writes, and whose bytes are the server's SETTINGS,
// then a GOAWAY with last stream 0, then the end of the stream: one read per turn of the loop.
class StalledPeer final : public Stream {
 public:
  explicit StalledPeer(asio::io_context& io) : io_(io), stall_(io, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor get_executor() override { return io_.get_executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    co_await asio::post(io_, asio::use_awaitable);  // the request goes in between
    if (reads_ == std::size(kReads)) co_return IoResult{asio::error::eof, 0};
    const std::string_view r = kReads[reads_++];
    std::memcpy(buf.data(), r.data(), r.size());
    co_return IoResult{{}, r.size()};
  }
  asio::awaitable<IoResult> Write(asio::const_buffer) override {
    co_await stall_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return IoResult{asio::error::broken_pipe, 0};
  }
  void Cancel() override { stall_.cancel(); }
  void Close() override { stall_.cancel(); }
  std::string RemoteAddr() const override { return "127.0.0.1:443"; }

 private:
  static constexpr std::string_view kReads[] = {
      {"\0\0\0\x04\0\0\0\0\0", 9},
      {"\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\0", 17},
  };
  asio::io_context& io_;
  asio::steady_timer stall_;
  size_t reads_ = 0;
};

// The request is still queued in the session when the GOAWAY and the end come: it was not
// processed, and its error says so once.
TEST(Http2Scripted, ClosedAfterGoawayBeforeTheRequestWentOut) {
  asio::io_context io;
  auto session = Http2Session::Start(std::make_shared<StalledPeer>(io), {});
  ASSERT_TRUE(session.ok());
  std::optional<Result<Response>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await (*session)->RoundTrip({}, NewRequest("GET", "dns.test", "/"));
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().Text(), "http2: server closed the connection");
  EXPECT_TRUE(got->error().Is(ErrUnprocessed()));
}

TEST_F(Http2Test, UnboundAnswersADnsQuery) {
  testing::Unbound unbound;
  auto s = Connect(unbound.HttpsPort());
  ASSERT_TRUE(s);
  auto q = ombrix::testing::Query("a.test.", dnsmsg::kTypeA, 0);
  auto r = Do(s, "/dns-query?dns=" + Base64UrlEncode(*q.Pack()));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  dnsmsg::Message reply;
  ASSERT_FALSE(dnsmsg::Message::Unpack(r->body, reply));
  EXPECT_EQ(reply.answer.size(), 1u);
}

}  // namespace
}  // namespace ombrix::net::http
