/*
 * Tests the client TLS stream against an in-process test server signed by the test CA, covering
 * ALPN, bulk and concurrent transfer, DNS exchanges, session resumption, handshake failures, time
 * limits, cancellation, end of stream, and writes after the peer has gone. Config builds the
 * client settings for the name dns.test and Opts builds the server's mode and ALPN list. Open
 * dials TCP, wraps the connection in a TlsStream and runs the handshake, and OpenErr reduces that
 * to an error. Each test drives its coroutine to completion with RunSync on one of the runtime's
 * executors.
 */
#include "net/tls_stream.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "async/runtime.h"
#include "net/dns_exchange.h"
#include "support/eventually.h"
#include "support/messages.h"
#include "support/tls_server.h"

namespace ombrix::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ombrix::testing::RunSync;
using testing::TestCa;
using testing::TlsConn;
using testing::TlsTestServer;
using Clock = std::chrono::steady_clock;

// The result of GetTlsConfig is dereferenced without a check; the returned pointer is mutable, so
// a test can attach a session cache to it afterwards.
std::shared_ptr<tls::TlsConfig> Config(std::vector<std::string> alpn = {}) {
  auto base = std::make_shared<tls::TlsConfig>();
  base->server_name = "dns.test";
  base->next_protos = std::move(alpn);
  return *tls::GetTlsConfig({base, ""});
}

TlsTestServer::Options Opts(TlsTestServer::Mode mode = TlsTestServer::Mode::kTls,
                            std::vector<std::string> alpn = {}) {
  TlsTestServer::Options o;
  o.mode = mode;
  o.alpn = std::move(alpn);
  return o;
}

// Sends each chunk back until ReadSome returns nothing, which means the peer closed or the read
// failed, or until a write fails.
void Echo(TlsConn& c) {
  for (;;) {
    std::string s = c.ReadSome();
    if (s.empty() || !c.Write(s)) return;
  }
}

class TlsStreamTest : public ::testing::Test {
 protected:
  // Calls TestCa::Get() up front, so its first-use work happens here rather than inside a test.
  static void SetUpTestSuite() { TestCa::Get(); }

  // Dials the server and runs the handshake.
  static asio::awaitable<Result<std::unique_ptr<TlsStream>>> Open(const TlsTestServer& srv,
                                                                  std::shared_ptr<const tls::TlsConfig> cfg,
                                                                  async::Context ctx = {},
                                                                  std::chrono::milliseconds limit = 5s,
                                                                  std::string key = {}) {
    // The stream takes ownership of the dialled connection; key is passed through for session
    // lookup, and ResumesASavedSession uses the server address as that key. The handshake is
    // bounded by both limit and ctx, and each failure is returned as it is.
    SimpleDialer dialer;
    auto conn = co_await dialer.DialContext(ctx, "tcp", srv.Addr());
    if (!conn) co_return conn.error();
    auto s = TlsStream::New(std::move(*conn), std::move(cfg), std::move(key));
    if (!s) co_return s.error();
    if (Error err = co_await (*s)->Handshake(ctx, limit)) co_return err;
    co_return std::move(*s);
  }

  // Only whether the stream could be opened; it is closed again.
  static asio::awaitable<Error> OpenErr(const TlsTestServer& srv, std::shared_ptr<const tls::TlsConfig> cfg,
                                        async::Context ctx = {}, std::chrono::milliseconds limit = 5s) {
    auto s = co_await Open(srv, std::move(cfg), std::move(ctx), limit);
    if (!s) co_return s.error();
    (*s)->Close();
    co_return Error{};
  }

  async::Runtime rt_{2};
};

TEST_F(TlsStreamTest, CarriesBytesBothWaysWithAlpn) {
  // The server offers h2 first and the client http/1.1 first; getting h2 shows that the server's
  // order wins.
  TlsTestServer srv(Opts(TlsTestServer::Mode::kTls, {"h2", "http/1.1"}), Echo);
  RunSync(rt_.Next(), [&]() -> asio::awaitable<void> {
    const std::vector<std::string> alpn = {"http/1.1", "h2"};
    auto s = co_await Open(srv, Config(alpn));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    if (!s) co_return;
    auto& st = **s;
    EXPECT_EQ(st.NegotiatedProtocol(), std::string("h2"));
    EXPECT_FALSE(st.Resumed());
    EXPECT_EQ(st.RemoteAddr(), srv.Addr());
    // More than fits one record, read back in whatever pieces arrive.
    std::string data(100000, '\0');
    // A 100000-byte buffer exceeds one 16 KB TLS record, and the i*7 pattern makes the bytes vary,
    // so data that was reordered or lost would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    IoResult w = co_await st.Write(asio::buffer(data));
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(w.n, data.size());
    std::string back(data.size(), '\0');
    IoResult r = co_await ReadFull(st, asio::buffer(back));
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_TRUE(back == data);
    st.Close();
  }());
}

TEST_F(TlsStreamTest, ReadAndWriteAtOnce) {
  // An HTTP/2 session reads and writes on one stream at the same time.
  TlsTestServer srv(Opts(), Echo);
  RunSync(rt_.Next(), [&]() -> asio::awaitable<void> {
    auto s = co_await Open(srv, Config());
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    auto& st = **s;
    const std::string data(300000, 'x');
    std::string got;
    // Reader and writer share one stream; the && operator runs both at once and waits for both.
    // The writer sends 30 pieces of 10000 bytes, and the reader stops at the first error, which
    // shows up as a short count.
    auto reader = [&]() -> asio::awaitable<void> {
      char buf[8192];
      while (got.size() < data.size()) {
        IoResult r = co_await st.ReadSome(asio::buffer(buf));
        if (r.ec) co_return;
        got.append(buf, r.n);
      }
    };
    auto writer = [&]() -> asio::awaitable<void> {
      for (size_t off = 0; off < data.size(); off += 10000) {
        co_await st.Write(asio::buffer(data.data() + off, 10000));
      }
    };
    co_await (reader() && writer());
    EXPECT_EQ(got.size(), data.size());
  }());
}

TEST_F(TlsStreamTest, DnsExchangeRunsOverIt) {
  TlsTestServer srv(Opts(), TlsTestServer::DnsHandler([](const dnsmsg::Message& q) {
                      dnsmsg::Message r;
                      r.SetReply(q);
                      r.answer.push_back(testing::ARecord(q.question[0].name.ToText(), {192, 0, 2, 1}));
                      return r;
                    }));
  RunSync(rt_.Next(), [&]() -> asio::awaitable<void> {
    auto s = co_await Open(srv, Config());
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    for (uint16_t id : {1, 2, 3}) {
      auto r = co_await Exchange(**s, testing::Query("a.test.", dnsmsg::kTypeA, id));
      EXPECT_TRUE(r.err.ok()) << r.err.Text();
      if (r.msg) {
        EXPECT_EQ(r.msg->id, id);
      }
    }
  }());
  // Three exchanges on one stream, and the server saw a single TCP connection.
  EXPECT_EQ(srv.Accepted(), 1);
}

TEST_F(TlsStreamTest, ResumesASavedSession) {
  TlsTestServer srv(Opts(), TlsTestServer::DnsHandler([](const dnsmsg::Message& q) {
                      dnsmsg::Message r;
                      r.SetReply(q);
                      return r;
                    }));
  auto cfg = Config();
  // One cache across the three opens, keyed by the server address: the first handshake is full,
  // and the next two resume, giving 3 handshakes and 2 resumptions.
  cfg->session_cache = std::make_shared<tls::SessionCache>();
  RunSync(rt_.Next(), [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto s = co_await Open(srv, cfg, {}, 5s, srv.Addr());
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      EXPECT_EQ((*s)->Resumed(), i > 0) << i;
      // The ticket arrives after the handshake; the first record read brings it in.
      auto r = co_await Exchange(**s, testing::Query("a.test.", dnsmsg::kTypeA));
      EXPECT_TRUE(r.err.ok());
      (*s)->Close();
    }
  }());
  EXPECT_EQ(srv.Handshakes(), 3);
  EXPECT_EQ(srv.Resumed(), 2);
}

// Each failure has to come back in under 2 s, so it must come from the bad input itself and not
// from the 5 s handshake limit.
TEST_F(TlsStreamTest, HandshakeFailures) {
  struct Case {
    const char* what;
    TlsTestServer::Mode mode;
    const char* prefix;
  } cases[] = {
      {"garbage instead of TLS", TlsTestServer::Mode::kGarbage, "tls: handshake: "},
      {"plain TCP that closes", TlsTestServer::Mode::kPlain, "tls: handshake: "},
  };
  for (const auto& c : cases) {
    TlsTestServer srv(Opts(c.mode), [](TlsConn&) {});
    const auto start = Clock::now();
    Error err = RunSync(rt_.Next(), OpenErr(srv, Config()));
    ASSERT_TRUE(err) << c.what;
    EXPECT_TRUE(err.Text().starts_with(c.prefix)) << c.what << ": " << err.Text();
    EXPECT_LT(Clock::now() - start, 2s) << c.what;
  }
  // A certificate for another name.
  TlsTestServer other(
      [] {
        auto o = Opts();
        // The certificate names only other.test, while the client expects dns.test, so
        // verification fails.
        o.cert = TestCa::Get().Issue({"other.test"});
        return o;
      }(),
      [](TlsConn&) {});
  Error err = RunSync(rt_.Next(), OpenErr(other, Config()));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("tls: failed to verify certificate: ")) << err.Text();
}

TEST_F(TlsStreamTest, StalledHandshakeEndsAtTheLimitOrWithTheContext) {
  TlsTestServer srv(Opts(TlsTestServer::Mode::kStall), [](TlsConn&) {});
  auto start = Clock::now();
  // The stalling server never answers: the error has to be a timeout reported no earlier than the
  // 300 ms limit and well before 2 s.
  Error err = RunSync(rt_.Next(), OpenErr(srv, Config(), {}, 300ms));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsTimeout()) << err.Text();
  EXPECT_EQ(err.Text(), "tls: handshake: i/o timeout");
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 2s);

  // Second half: the limit is 10 s, but another thread cancels the context after 100 ms, so the
  // error is Canceled and arrives early. The thread is joined before the checks.
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  start = Clock::now();
  err = RunSync(rt_.Next(), OpenErr(srv, Config(), ctx, 10s));
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(async::Canceled())) << err.Text();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(TlsStreamTest, EndOfStreamAndCancel) {
  // The server closes with close_notify, or just drops the socket: both read as the end.
  for (bool notify : {true, false}) {
    // With notify, the server sends close_notify; without it, the socket simply closes when the
    // handler returns. Both must read as eof after "hi".
    TlsTestServer srv(Opts(), [notify](TlsConn& c) {
      c.Write("hi");
      if (notify) c.Close();  // otherwise the socket just closes when the handler returns
    });
    RunSync(rt_.Next(), [&]() -> asio::awaitable<void> {
      auto s = co_await Open(srv, Config());
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      char buf[16];
      IoResult r = co_await (*s)->ReadSome(asio::buffer(buf));
      EXPECT_EQ(std::string(buf, r.n), std::string("hi"));
      r = co_await (*s)->ReadSome(asio::buffer(buf));
      EXPECT_EQ(r.ec, asio::error::eof) << notify << ": " << r.ec.message();
    }());
  }

  // A pending read ends with operation_aborted as soon as the stream is cancelled.
  TlsTestServer quiet(Opts(), [](TlsConn& c) { c.ReadSome(); });
  // The quiet server reads and never writes, so the read waits until the timer on the same
  // executor calls Cancel at 100 ms and it ends with operation_aborted.
  RunSync(rt_.Next(), [&]() -> asio::awaitable<void> {
    auto s = co_await Open(quiet, Config());
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    auto& st = **s;
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    t.async_wait([&](std::error_code) { st.Cancel(); });
    const auto start = Clock::now();
    char buf[16];
    IoResult r = co_await st.ReadSome(asio::buffer(buf));
    EXPECT_EQ(r.ec, asio::error::operation_aborted);
    EXPECT_LT(Clock::now() - start, 1s);
    st.Close();
  }());
}

// Writing into a connection that the peer has closed must give an error, not SIGPIPE, in the product's
// streams and in the test servers alike, whatever the signal's disposition: the test programs leave
// it at its default, which ends the process (and with it this test, as a failure).
TEST_F(TlsStreamTest, WritesToAPeerThatLeftFailWithoutSigpipe) {
  // With the default disposition, any SIGPIPE ends the process, so a write path that raised it
  // would fail this test.
  std::signal(SIGPIPE, SIG_DFL);
  const std::string big(1 << 16, 'x');
  // The test server writes after the client has gone.
  std::atomic<bool> server_failed{false};
  {
    // The handler drains until the client closes, then writes 64 KiB up to 100 times, 10 ms apart;
    // server_failed is atomic because the handler runs on the server's thread while Eventually
    // polls it.
    TlsTestServer srv(Opts(), [&](TlsConn& c) {
      while (!c.ReadSome().empty()) {
      }
      for (int i = 0; i < 100 && !server_failed; ++i) {
        if (!c.Write(big)) server_failed = true;
        std::this_thread::sleep_for(10ms);
      }
    });
    RunSync(rt_.Next(), [&]() -> asio::awaitable<void> {
      auto s = co_await Open(srv, Config());
      EXPECT_TRUE(s.ok());
      if (s) (*s)->Close();
    }());
    EXPECT_TRUE(ombrix::testing::Eventually([&] { return server_failed.load(); }));
  }
  // The product's TLS stream writes after the server has gone.
  TlsTestServer gone(Opts(), [](TlsConn&) {});
  // The server handler returns at once. The first writes can still be taken into the socket
  // buffers, so the client tries up to 100 times over about a second and returns true on the first
  // error.
  const bool failed = RunSync(rt_.Next(), [&]() -> asio::awaitable<bool> {
    auto s = co_await Open(gone, Config());
    EXPECT_TRUE(s.ok());
    if (!s) co_return false;
    for (int i = 0; i < 100; ++i) {
      if ((co_await (*s)->Write(asio::buffer(big))).ec) co_return true;
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return false;
  }());
  EXPECT_TRUE(failed) << "the stream's writes into a closed connection never failed";
}

}  // namespace
}  // namespace ombrix::net
