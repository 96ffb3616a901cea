#include "net/dns_exchange.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <functional>
#include <vector>

namespace ombrix::net {
namespace {

using namespace dnsmsg;

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr uint16_t kId = 0x4242;

Message TestQuery(std::optional<uint16_t> edns = std::nullopt) {
  Message q;
  q.id = kId;
  q.recursion_desired = true;
  q.question.push_back({*Name::FromText("example.com."), kTypeA, kClassINET});
  if (edns) q.extra.push_back(NewOPT(*edns, false));
  return q;
}

// A reply to `q` with the given ID and `records` A records.
std::string Reply(const Message& q, uint16_t id, int records = 1) {
  Message r;
  r.SetReply(q);
  r.id = id;
  for (int i = 0; i < records; ++i) {
    RR rr;
    rr.name = q.question[0].name;
    rr.type = kTypeA;
    rr.ttl = 60;
    rr.data = rdata::A{{10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}};
    r.answer.push_back(rr);
  }
  return *r.Pack();
}

std::string WithPrefix(std::string_view body) {
  std::string out{static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  out.append(body);
  return out;
}

// What a fake server sends back once it has read the query.
using Script = std::function<std::vector<std::string>(const Message& query)>;

struct Outcome {
  ExchangeResult result;
  std::chrono::steady_clock::duration took{};
};

// Runs the client's exchange beside the peer already spawned on `io`, timing it; `done` tells the
// peer that the client has finished.
template <class Socket>
Outcome TimedExchange(asio::io_context& io, Socket& client, const Message& query,
                      std::chrono::milliseconds timeout, bool& done) {
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        out.result = co_await Exchange(client, query, timeout);
        out.took = std::chrono::steady_clock::now() - start;
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  return out;
}

// A UDP peer on loopback that answers one query by the script; `drip` adds a wrong-ID datagram every
// 20 ms until the client is done, so that a never-ending stream of strays can be shown not to stall it.
Outcome RunUdp(const Script& script, const Message& query, std::chrono::milliseconds timeout = 2s,
               bool drip = false) {
  asio::io_context io;
  udp::socket server(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket client(io);
  client.connect(server.local_endpoint());
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[4096];
        udp::endpoint from;
        const size_t n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        Message q;
        EXPECT_FALSE(Message::Unpack(std::string_view(buf, n), q));
        for (const auto& d : script(q))
          co_await server.async_send_to(asio::buffer(d), from, asio::use_awaitable);
        asio::steady_timer t(io);
        while (drip && !done) {
          const std::string stray = Reply(q, kId + 1);
          co_await server.async_send_to(asio::buffer(stray), from, asio::use_awaitable);
          t.expires_after(20ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  return TimedExchange(io, client, query, timeout, done);
}

// A TCP peer on loopback: reads one length-prefixed query, writes the script's bytes as they are
// (length prefixes included), and keeps the connection open until the client is done.
Outcome RunTcp(const Script& script, const Message& query, std::chrono::milliseconds timeout = 2s) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket conn(io);
  TcpStream client{tcp::socket(io)};
  client.Socket().connect(acceptor.local_endpoint());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        conn = co_await acceptor.async_accept(asio::use_awaitable);
        unsigned char len[2];
        co_await asio::async_read(conn, asio::buffer(len), asio::use_awaitable);
        std::string body(len[0] << 8 | len[1], '\0');
        co_await asio::async_read(conn, asio::buffer(body), asio::use_awaitable);
        Message q;
        EXPECT_FALSE(Message::Unpack(body, q));
        for (const auto& d : script(q))
          co_await asio::async_write(conn, asio::buffer(d), asio::use_awaitable);
      },
      asio::detached);
  bool done = false;
  return TimedExchange(io, client, query, timeout, done);
}

void ExpectAnswer(const ExchangeResult& r, size_t records = 1) {
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_NE(r.msg, nullptr);
  EXPECT_EQ(r.msg->id, kId);
  EXPECT_TRUE(r.msg->response);
  EXPECT_EQ(r.msg->answer.size(), records);
}

TEST(ExchangeTest, UdpRightReply) {
  ExpectAnswer(RunUdp([](const Message& q) { return std::vector{Reply(q, q.id)}; }, TestQuery()).result);
}

TEST(ExchangeTest, UdpSkipsStrayRepliesUntilItsOwn) {
  const std::string garbage_wrong_id("\x00\x01\x81\x80\x00\x01\x00\x05\x00\x00\x00\x00\xff", 13);
  ExpectAnswer(RunUdp(
                   [&](const Message& q) {
                     std::vector<std::string> out{Reply(q, q.id + 1), garbage_wrong_id};
                     for (int i = 0; i < 300; ++i)
                       out.push_back(Reply(q, static_cast<uint16_t>(q.id ^ (i + 7))));
                     out.push_back(Reply(q, q.id));
                     return out;
                   },
                   TestQuery())
                   .result);
}

TEST(ExchangeTest, StrayRepliesDoNotExtendTheDeadline) {
  auto out = RunUdp([](const Message&) { return std::vector<std::string>{}; }, TestQuery(), 300ms, true);
  EXPECT_EQ(out.result.err.Text(), "i/o timeout");
  EXPECT_TRUE(out.result.err.IsTimeout());
  EXPECT_GE(out.took, 300ms);
  EXPECT_LT(out.took, 2s);
}

TEST(ExchangeTest, SilenceIsATimeout) {
  const Script silent = [](const Message&) { return std::vector<std::string>{}; };
  for (auto out : {RunUdp(silent, TestQuery(), 200ms), RunTcp(silent, TestQuery(), 200ms)}) {
    EXPECT_EQ(out.result.msg, nullptr);
    EXPECT_EQ(out.result.err.Text(), "i/o timeout");
    EXPECT_TRUE(out.result.err.IsTimeout());
    EXPECT_TRUE(out.result.err.Is(ErrTimeout()));
    EXPECT_GE(out.took, 200ms);
    EXPECT_LT(out.took, 2s);
  }
}

TEST(ExchangeTest, ShortReplies) {
  const std::string tiny("\x42\x42\x81\x80\x00", 5);
  auto udp = RunUdp([&](const Message&) { return std::vector{tiny}; }, TestQuery()).result;
  auto tcp = RunTcp([&](const Message&) { return std::vector{WithPrefix(tiny)}; }, TestQuery()).result;
  for (const auto& r : {udp, tcp}) {
    EXPECT_EQ(r.msg, nullptr);
    EXPECT_EQ(r.err.Text(), "dns: short read");
  }
}

TEST(ExchangeTest, UndecodableReplyComesBackWithItsError) {
  // Right ID, one answer announced, nothing behind the header but a stray byte.
  const std::string garbage("\x42\x42\x81\x80\x00\x00\x00\x01\x00\x00\x00\x00\xc0", 13);
  auto udp = RunUdp([&](const Message&) { return std::vector{garbage}; }, TestQuery()).result;
  auto tcp = RunTcp([&](const Message&) { return std::vector{WithPrefix(garbage)}; }, TestQuery()).result;
  for (const auto& r : {udp, tcp}) {
    ASSERT_NE(r.msg, nullptr);
    EXPECT_EQ(r.msg->id, kId);
    EXPECT_TRUE(r.msg->response);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text().rfind("dns: ", 0), 0u) << r.err.Text();
  }
}

TEST(ExchangeTest, TcpRightReplyAndIdMismatch) {
  ExpectAnswer(
      RunTcp([](const Message& q) { return std::vector{WithPrefix(Reply(q, q.id, 3))}; }, TestQuery()).result,
      3);
  auto r = RunTcp([](const Message& q) { return std::vector{WithPrefix(Reply(q, q.id + 1))}; }, TestQuery())
               .result;
  EXPECT_EQ(r.msg, nullptr);
  EXPECT_EQ(r.err.Text(), "dns: id mismatch");
  EXPECT_TRUE(r.err.Is(ErrIdMismatch()));
}

TEST(ExchangeTest, TcpReplyInPieces) {
  auto r = RunTcp(
      [](const Message& q) {
        const std::string whole = WithPrefix(Reply(q, q.id, 2));
        return std::vector{whole.substr(0, 1), whole.substr(1, 7), whole.substr(8)};
      },
      TestQuery());
  ExpectAnswer(r.result, 2);
}

TEST(ExchangeTest, ReceiveBufferFollowsTheAdvertisedPayload) {
  struct Case {
    std::optional<uint16_t> edns;
    size_t size;
  };
  for (auto c : {Case{std::nullopt, 4096}, Case{100, 4096}, Case{511, 4096}, Case{512, 512}, Case{1232, 1232},
                 Case{65535, 65535}}) {
    EXPECT_EQ(ReceiveBufferSize(TestQuery(c.edns)), c.size);
  }
  // 120 records need about 1.9 KB: cut off by a 1232-byte buffer, whole in the default 4096.
  const Script big = [](const Message& q) { return std::vector{Reply(q, q.id, 120)}; };
  auto cut = RunUdp(big, TestQuery(1232)).result;
  ASSERT_NE(cut.msg, nullptr);
  EXPECT_TRUE(cut.err);
  ExpectAnswer(RunUdp(big, TestQuery(100)).result, 120);
}

TEST(ExchangeTest, PeerClosingIsAnErrorNotATimeout) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  TcpStream client{tcp::socket(io)};
  client.Socket().connect(acceptor.local_endpoint());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket conn = co_await acceptor.async_accept(asio::use_awaitable);
        unsigned char len[2];
        co_await asio::async_read(conn, asio::buffer(len), asio::use_awaitable);
        std::string body(len[0] << 8 | len[1], '\0');
        co_await asio::async_read(conn, asio::buffer(body), asio::use_awaitable);
      },  // the connection closes here, with nothing written
      asio::detached);
  ExchangeResult r;
  const Message q = TestQuery();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { r = co_await Exchange(client, q, 2s); }, asio::detached);
  io.run();
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.err.IsTimeout());
  EXPECT_EQ(r.err.Code(), asio::error::eof);
}

}  // namespace
}  // namespace ombrix::net
