/*
 * Tests the HTTP/1.1 stream layer from both ends: the client's RoundTrip against a TestServer and
 * against scripted peers, the server's ServerConn reading, pipelining, size and time limits, and
 * HttpDate. RunOn runs one coroutine to completion on a fresh io_context. Connect opens a blocking
 * loopback TcpStream, ReadToEnd drains a stream under a 5 s Deadline, and ParseResponses cuts the
 * drained bytes into responses. RoundTripWith puts a scripted peer and a client on one io_context;
 * they share client_done, so that a holding peer stops once the client has finished.
 */
#include "net/http1_io.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>

#include "net/http1_server.h"

namespace ombrix::net::http {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::TestServer;

// Runs the coroutine that fn(io) makes on a fresh io_context until everything on it is done.
template <class Fn>
auto RunOn(Fn fn) {
  asio::io_context io;
  using T = typename decltype(fn(io))::value_type;
  // The result is held in an optional, so a coroutine that never produced one can be noticed after
  // run() returns, and T need not be default-constructible.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await fn(io)); }, asio::detached);
  io.run();
  // Records a failure when the coroutine exited without a value, for example because it threw:
  // co_spawn with detached discards the exception.
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

// The connect is synchronous and happens before the context runs, so the caller holds a connected
// stream before any coroutine starts.
TcpStream Connect(asio::io_context& io, uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return TcpStream(std::move(s));
}

// Everything the peer sends until it closes (5 s at most).
asio::awaitable<std::string> ReadToEnd(Stream& s) {
  // The Deadline cancels the stream after 5 s, so a peer that never closes ends the loop with an
  // error instead of hanging the test.
  net::detail::Deadline timer(s.get_executor(), Clock::now() + 5s, [&s] { s.Cancel(); });
  std::string out;
  char buf[4096];
  while (true) {
    IoResult r = co_await s.ReadSome(asio::buffer(buf));
    // Bytes are appended before the error is checked, so a final read that returns data together
    // with an error such as end of file keeps that data.
    out.append(buf, r.n);
    if (r.ec) co_return out;
  }
}

// Splits a byte string into the responses in it.
std::vector<Response> ParseResponses(std::string_view in) {
  std::vector<Response> out;
  while (!in.empty()) {
    // A fresh parser for each response; Feed returns how many bytes it consumed, and the rest
    // stays in `in` for the next round.
    ResponseParser p;
    in.remove_prefix(p.Feed(in));
    // FeedEnd marks the end of input, so a response whose body runs until the connection closes
    // can still complete.
    p.FeedEnd();
    EXPECT_TRUE(p.Done()) << p.error().Text();
    // Stops on a parse failure, since the unconsumed input would otherwise be fed again on every
    // pass.
    if (!p.Done()) break;
    out.push_back(p.Take());
  }
  return out;
}

// One connection carries a GET, a POST with a body and a HEAD.
TEST(Http1Io, KeepAliveConnectionCarriesSeveralRequests) {
  TestServer server;
  auto results = RunOn([&](asio::io_context& io) -> asio::awaitable<std::vector<Response>> {
    TcpStream s = Connect(io, server.Port());
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    std::vector<Response> out;
    Request get = NewRequest("GET", host, "/echo?x=1");
    Request post = NewRequest("POST", host, "/echo");
    // 50000 bytes is more than a single read of 4096 bytes can carry, so the body must cross
    // several reads on a reused connection.
    post.body = std::string(50000, 'p');
    Request head = NewRequest("HEAD", host, "/echo");
    Request missing = NewRequest("GET", host, "/api/unknown");
    for (const Request* r : {&get, &post, &head, &missing}) {
      // The stop command's POST has no time limit.
      auto resp = co_await RoundTrip(s, *r, r == &post ? Clock::time_point::max() : Clock::now() + 5s);
      EXPECT_TRUE(resp.ok()) << resp.error().Text();
      if (!resp) break;
      out.push_back(std::move(*resp));
    }
    s.Close();
    co_return out;
  });
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].body, "GET /echo?x=1\n");
  EXPECT_EQ(*results[0].headers.Get("X-Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_NE(results[0].headers.Get("Date"), nullptr);
  EXPECT_EQ(results[1].body, "POST /echo\n" + std::string(50000, 'p'));
  EXPECT_EQ(results[2].body, "");
  EXPECT_EQ(*results[2].headers.Get("Content-Length"), "11");  // what GET would have sent
  EXPECT_EQ(results[3].status, 404);
  EXPECT_EQ(results[3].body, "404 page not found\n");
  for (const auto& r : results) EXPECT_TRUE(r.keep_alive);
  // All four requests share one connection: the server accepted only once.
  EXPECT_EQ(server.Connections(), 1);
}

// Requests sent back to back in one write are answered in order; none is lost between messages.
TEST(Http1Io, PipelinedRequests) {
  TestServer server;
  // The fourth request asks for Connection: close, so the fifth must never be answered; exactly
  // four responses prove that the server stops reading there.
  const std::string wire =
      "GET /echo?1 HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /echo?2 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"
      "GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /echo?4 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
      "GET /echo?never HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string got = RunOn([&](asio::io_context& io) -> asio::awaitable<std::string> {
    TcpStream s = Connect(io, server.Port());
    co_await s.Write(asio::buffer(wire));
    co_return co_await ReadToEnd(s);
  });
  const auto responses = ParseResponses(got);
  ASSERT_EQ(responses.size(), 4u) << got;
  EXPECT_EQ(responses[0].body, "GET /echo?1\n");
  EXPECT_EQ(responses[1].body, "POST /echo?2\nhi");
  EXPECT_EQ(responses[2].status, 404);
  EXPECT_EQ(responses[3].body, "GET /echo?4\n");
  EXPECT_FALSE(responses[3].keep_alive);
}

TEST(Http1Io, ServerAnswersBrokenRequestsAndCloses) {
  struct Case {
    const char* name;
    std::string wire;
    std::string want;  // the status line, or "" for a close without an answer
  };
  // Each case ends with the server closing the connection. The 300 ms given to TestServer bounds
  // the stalled and idle cases, where 408 is sent only when a request had begun.
  const std::vector<Case> cases = {
      {"body over the limit", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 70000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"chunked body over the limit",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" +
           std::string(0x8000, 'x') + "\r\n8001\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"header block over the limit", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"malformed", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1, 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"stalls mid-request", "GET /echo HTTP/1.1\r\nHo", "HTTP/1.1 408 Request Timeout"},
      {"idle connection", "", ""},
      {"closed after its request", "GET /close HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(300ms);
    const std::string got = RunOn([&](asio::io_context& io) -> asio::awaitable<std::string> {
      TcpStream s = Connect(io, server.Port());
      if (!c.wire.empty()) co_await s.Write(asio::buffer(c.wire));
      co_return co_await ReadToEnd(s);
    });
    // The status line runs up to the first CRLF; when nothing arrived, find gives npos and substr
    // returns "", which matches the silent case.
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.want);
    if (!c.want.empty()) {
      // Every error answer also tells the client that the connection ends.
      EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    }
  }
  // The idle connection's end is the normal one, told apart from a request that stalled.
  TestServer server(200ms);
  RunOn([&](asio::io_context& io) -> asio::awaitable<std::string> {
    TcpStream s = Connect(io, server.Port());
    co_return co_await ReadToEnd(s);
  });
  // Only the one idle connection was served, so its read error is the only one recorded, and it
  // must count both as no message and as a timeout.
  ASSERT_EQ(server.ReadErrors().size(), 1u);
  EXPECT_TRUE(server.ReadErrors()[0].Is(ErrNoMessage()));
  EXPECT_TRUE(server.ReadErrors()[0].IsTimeout());
}

// A peer scripted to misbehave: reads the request, sends `reply`, then closes or, with `hold`,
// keeps the connection open; with `endless` it sends chunks until the client goes away.
struct Peer {
  std::string reply{};
  bool hold = false;
  bool endless = false;
};

// Runs one GET from the client against `peer`, with a deadline of `limit` from the start of the
// exchange, and returns whatever RoundTrip produced.
Result<Response> RoundTripWith(const Peer& peer, Clock::duration limit = 2s, Limits limits = {}) {
  // Everything both coroutines touch lives here, beyond the end of either.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  bool client_done = false;
  std::optional<Result<Response>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket conn = co_await acceptor.async_accept(asio::use_awaitable);
        char buf[4096];
        co_await conn.async_read_some(asio::buffer(buf), asio::use_awaitable);
        std::error_code ec;
        // The write is synchronous and its error is kept in ec, so a failed reply also skips the
        // endless loop below.
        if (!peer.reply.empty()) asio::write(conn, asio::buffer(peer.reply), ec);
        // One chunk announces hex 1000, that is 4096 bytes, followed by the bytes themselves.
        const std::string chunk = "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
        // Writes chunks until a write fails, which happens once the client has closed its end.
        while (peer.endless && !ec) {
          co_await asio::async_write(conn, asio::buffer(chunk),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        asio::steady_timer t(io);
        // Polls every 20 ms, so the connection stays open exactly as long as the client is still
        // working.
        while (peer.hold && !client_done) {
          t.expires_after(20ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TcpStream s = Connect(io, acceptor.local_endpoint().port());
        out.emplace(co_await RoundTrip(s, NewRequest("GET", "a", "/"), Clock::now() + limit, limits));
        client_done = true;
        s.Close();
      },
      asio::detached);
  io.run();
  // Reached when the client coroutine never stored a result before the context ran out of work.
  if (!out) return Error::New("the client did not finish");
  return std::move(*out);
}

TEST(Http1Io, ClientAgainstMisbehavingPeers) {
  const auto start = Clock::now();
  // A peer that reads and never answers times out as a message that never began.
  auto r = RoundTripWith({.hold = true}, 200ms);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_TRUE(r.error().Is(ErrNoMessage())) << "silence is a connection that may be retried";
  EXPECT_LT(Clock::now() - start, 2s);

  // Three of ten announced body bytes, then silence: the response had begun, so this is a plain
  // timeout and not a connection that may be retried.
  r = RoundTripWith({.reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", .hold = true}, 200ms);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_FALSE(r.error().Is(ErrNoMessage()));

  r = RoundTripWith({});
  EXPECT_TRUE(r.error().Is(ErrNoMessage())) << r.error().Text();  // a pooled connection the server closed
  EXPECT_EQ(r.error().Text(), "http: no message: End of file");

  // The peer closes after 3 of the 10 announced bytes.
  r = RoundTripWith({.reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"});
  EXPECT_TRUE(r.error().Is(ErrUnexpectedEnd())) << r.error().Text();

  // Chunks of 4096 bytes pass the 64 KiB limit during the seventeenth, long before the 5 s
  // deadline.
  r = RoundTripWith({.reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", .endless = true}, 5s,
                    {.max_body_bytes = 64 * 1024});
  EXPECT_TRUE(r.error().Is(ErrBodyTooLarge())) << r.error().Text();

  // Bytes that do not form an HTTP status line are rejected as malformed, even while the peer
  // keeps the connection open.
  r = RoundTripWith({.reply = "\x15\x03\x03\x00\x02\x02\x46", .hold = true});
  EXPECT_TRUE(r.error().Is(ErrMalformed())) << r.error().Text();

  // Complete responses whose connection cannot be used again.
  r = RoundTripWith({.reply = "HTTP/1.1 200 OK\r\n\r\nto the end"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "to the end");
  EXPECT_FALSE(r->keep_alive);
  r = RoundTripWith(
      {.reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", .hold = true});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
  EXPECT_FALSE(r->keep_alive) << "bytes nobody asked for";
}

TEST(Http1Io, ServerConnectionClosedWhileIdleIsReportedAsNoMessage) {
  // The server drops connections that stay idle for 200 ms; the 500 ms wait below outlasts that.
  TestServer server(200ms);
  auto second = RunOn([&](asio::io_context& io) -> asio::awaitable<Result<Response>> {
    TcpStream s = Connect(io, server.Port());
    auto first = co_await RoundTrip(s, NewRequest("GET", "a", "/echo"), Clock::now() + 5s);
    EXPECT_TRUE(first.ok() && first->keep_alive);
    asio::steady_timer t(io, 500ms);  // the server's idle limit passes
    co_await t.async_wait(asio::use_awaitable);
    co_return co_await RoundTrip(s, NewRequest("GET", "a", "/echo"), Clock::now() + 5s);
  });
  EXPECT_TRUE(second.error().Is(ErrNoMessage())) << second.error().Text();
}

// What a graceful shutdown needs: connections waiting for a request are told from those inside one.
TEST(Http1Io, IdleConnectionsAreToldApart) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // `quiet` sends nothing, while `busy` sends part of a request line, so that one connection is
  // between requests and the other is inside one.
  tcp::socket quiet(io), busy(io);
  quiet.connect(acceptor.local_endpoint());
  TcpStream quiet_peer(acceptor.accept());
  busy.connect(acceptor.local_endpoint());
  TcpStream busy_peer(acceptor.accept());
  asio::write(busy, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHo")));
  ServerConn quiet_conn(quiet_peer), busy_conn(busy_peer);
  std::optional<Result<Request>> quiet_req, busy_req;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        quiet_req.emplace(co_await quiet_conn.ReadRequest(Clock::now() + 5s));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { busy_req.emplace(co_await busy_conn.ReadRequest(Clock::now() + 5s)); },
      asio::detached);
  // Gives both ReadRequest calls time to start waiting, and gives busy_conn time to take in its
  // partial bytes.
  io.run_for(200ms);
  EXPECT_TRUE(quiet_conn.Idle());
  EXPECT_FALSE(busy_conn.Idle());
  // Cancelling both ends their reads, so each outcome shows how ServerConn classifies a connection
  // that stopped in that state.
  quiet_peer.Cancel();
  busy_peer.Cancel();
  io.run_for(1s);
  ASSERT_TRUE(quiet_req && busy_req);
  EXPECT_TRUE(quiet_req->error().Is(ErrNoMessage())) << quiet_req->error().Text();
  EXPECT_FALSE(busy_req->error().Is(ErrNoMessage())) << busy_req->error().Text();
  // Once ReadRequest has returned, the connection no longer counts as idle.
  EXPECT_FALSE(quiet_conn.Idle());
}

TEST(Http1Io, HttpDate) {
  // The day of the month is zero-padded, the time is in GMT, and a leap day is formatted like any
  // other day.
  EXPECT_EQ(HttpDate(std::chrono::system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(std::chrono::system_clock::from_time_t(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
}

}  // namespace
}  // namespace ombrix::net::http
