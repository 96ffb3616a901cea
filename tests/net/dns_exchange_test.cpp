#include "net/dns_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <functional>
#include <set>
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
  if (edns) q.extra.push_back(NewOpt(*edns, false));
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
  auto r = RunUdp(
               [&](const Message& q) {
                 std::vector<std::string> out{Reply(q, q.id + 1), garbage_wrong_id};
                 for (int i = 0; i < 300; ++i) out.push_back(Reply(q, static_cast<uint16_t>(q.id ^ (i + 7))));
                 out.push_back(Reply(q, q.id));
                 return out;
               },
               TestQuery())
               .result;
  ExpectAnswer(r);
  EXPECT_EQ(r.dropped, 302);
}

// The ID on the wire is drawn for each exchange, whatever the caller's: a client that also forges
// replies must not know it. Over 256 exchanges the chance that a test below fails by bad luck is
// about 1e-5 for each check.
TEST(ExchangeTest, EveryExchangeHasItsOwnRandomId) {
  std::vector<uint16_t> seen;
  int callers = 0;
  for (int i = 0; i < 256; ++i) {
    Message query = TestQuery();
    query.id = i % 2 ? 4660 : 16962;
    const Script echo = [&](const Message& q) {
      seen.push_back(q.id);
      return std::vector{Reply(q, q.id)};
    };
    const Script echo_tcp = [&](const Message& q) { return std::vector{WithPrefix(echo(q)[0])}; };
    ExchangeResult r = i % 4 < 2 ? RunUdp(echo, query).result : RunTcp(echo_tcp, query).result;
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.msg->id, query.id);  // the caller's ID is back on the reply
    callers += seen.back() == 4660 || seen.back() == 16962;
  }
  ASSERT_EQ(seen.size(), 256u);
  EXPECT_LE(callers, 1);
  EXPECT_GE(std::set<uint16_t>(seen.begin(), seen.end()).size(), 250u);
  // Spread over the whole range, not counted up from a start.
  EXPECT_GT(*std::max_element(seen.begin(), seen.end()) - *std::min_element(seen.begin(), seen.end()), 40000);
}

// The right ID is one guess in 65536: a reply counts only when it asks the query's question too.
TEST(ExchangeTest, ReplyMustAskTheQuestionOfTheQuery) {
  struct Case {
    const char* what;
    std::function<void(Message&)> change;
    bool accepted;
  } cases[] = {
      {"the same", [](Message&) {}, true},
      {"name in other letter case", [](Message& m) { m.question[0].name = *Name::FromText("ExAmPlE.COM."); },
       true},
      {"another name", [](Message& m) { m.question[0].name = *Name::FromText("evil.example."); }, false},
      {"a longer name", [](Message& m) { m.question[0].name = *Name::FromText("www.example.com."); }, false},
      {"another type", [](Message& m) { m.question[0].qtype = kTypeAAAA; }, false},
      {"another class", [](Message& m) { m.question[0].qclass = kClassCHAOS; }, false},
      {"no question", [](Message& m) { m.question.clear(); }, false},
      {"two questions", [](Message& m) { m.question.push_back(m.question[0]); }, false},
  };
  auto forged = [](const Message& q, const Case& c) {
    Message m;
    if (Message::Unpack(Reply(q, q.id), m)) ADD_FAILURE();
    m.answer[0].data = rdata::A{{6, 6, 6, 6}};
    c.change(m);
    return *m.Pack();
  };
  for (const auto& c : cases) {
    // Over UDP the forged reply is passed over and the real one that follows is taken.
    auto udp = RunUdp(
                   [&](const Message& q) {
                     return std::vector{forged(q, c), Reply(q, q.id)};
                   },
                   TestQuery())
                   .result;
    ASSERT_FALSE(udp.err) << c.what << ": " << udp.err.Text();
    EXPECT_EQ(std::get<rdata::A>(udp.msg->answer[0].data).addr[0], c.accepted ? 6 : 10) << c.what;
    EXPECT_EQ(udp.dropped, c.accepted ? 0 : 1) << c.what;
    // Over a stream there is one reply: the wrong one is an error.
    auto tcp =
        RunTcp([&](const Message& q) { return std::vector{WithPrefix(forged(q, c))}; }, TestQuery()).result;
    if (c.accepted) {
      ASSERT_FALSE(tcp.err) << c.what << ": " << tcp.err.Text();
      EXPECT_EQ(tcp.msg->id, kId);
    } else {
      EXPECT_EQ(tcp.msg, nullptr) << c.what;
      EXPECT_TRUE(tcp.err.Is(ErrQuestionMismatch())) << c.what << ": " << tcp.err.Text();
    }
  }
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
  // A runt has no ID to match: over UDP it is passed over like any stray, on a stream it ends the
  // exchange.
  auto tiny = [](const Message& q) {
    return std::string{static_cast<char>(q.id >> 8), static_cast<char>(q.id), '\x81', '\x80', '\0'};
  };
  auto udp = RunUdp(
                 [&](const Message& q) {
                   return std::vector{tiny(q), Reply(q, q.id)};
                 },
                 TestQuery())
                 .result;
  ExpectAnswer(udp);
  EXPECT_EQ(udp.dropped, 1);
  auto tcp = RunTcp([&](const Message& q) { return std::vector{WithPrefix(tiny(q))}; }, TestQuery()).result;
  EXPECT_EQ(tcp.msg, nullptr);
  EXPECT_EQ(tcp.err.Text(), "dns: short read");
}

TEST(ExchangeTest, UndecodableReplyComesBackWithItsError) {
  // Right ID and question, one answer announced, nothing behind the question but a stray byte.
  auto garbage = [](const Message& q) {
    Message m;
    m.SetReply(q);
    m.id = q.id;
    std::string wire = *m.Pack();
    wire[7] = 1;  // ANCOUNT
    return wire + '\xc0';
  };
  auto udp = RunUdp([&](const Message& q) { return std::vector{garbage(q)}; }, TestQuery()).result;
  auto tcp =
      RunTcp([&](const Message& q) { return std::vector{WithPrefix(garbage(q))}; }, TestQuery()).result;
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
