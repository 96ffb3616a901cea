// The listeners end to end over loopback sockets: admission checks, truncation, TCP framing and
// limits, SERVFAIL on errors, and the start, swap and stop of ReCreateServer.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <random>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "async/event.h"
#include "dns/server/server.h"
#include "dns/server_test_util.h"
#include "support/knotd.h"

namespace ombrix::dns {
namespace {

using namespace std::chrono_literals;
using testing::FuncService;
using testing::LogCapture;
using testing::MakeQuery;
using testing::PackOrDie;
using testing::TcpClient;
using testing::TestListenConfig;
using testing::UdpClient;

// Several loops per listener, so that the multi-socket paths run in every test.
std::shared_ptr<async::Runtime> SharedRuntime() {
  // A function-local static, so the runtime is built once on the first call and then shared by
  // every test and every ListenerHost in this file; the pointer keeps it alive past each host.
  static const auto kRt = std::make_shared<async::Runtime>(3);
  return kRt;
}

// A reply to the request with `n` A records (about 16 bytes each when compressed).
MsgPtr ReplyWithA(const dnsmsg::Message& req, int n) {
  auto m = std::make_shared<dnsmsg::Message>();
  // SetReply comes first so the reply takes the request's id and question. The loop then reads
  // req.question[0], so the request must carry at least one question.
  m->SetReply(req);
  for (int i = 0; i < n; ++i) {
    dnsmsg::RR rr;
    rr.name = req.question[0].name;
    rr.type = dnsmsg::kTypeA;
    rr.ttl = 60;
    // The index is split into the last two address bytes, so each record is distinct up to 65536:
    // i = 300 gives 10.0.1.44.
    rr.data = dnsmsg::rdata::A{{10, 0, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)}};
    m->answer.push_back(rr);
  }
  return m;
}

std::shared_ptr<FuncService> AnswerWith(int records) {
  // `records` is captured by value, so the service outlives this call. An empty error part marks
  // success.
  return std::make_shared<FuncService>([records](ConstMsgPtr r) -> asio::awaitable<MsgResult> {
    co_return MsgResult{ReplyWithA(*r, records), {}};
  });
}

class ListenerTest : public ::testing::Test {
 protected:
  // The old host is reset before the new one is built, so its listeners are stopped and its port
  // released first.
  void Start(std::shared_ptr<QueryService> svc, FacilitySettings settings = {}) {
    host_.reset();
    host_ = std::make_unique<ListenerHost>(
        ListenerHostOptions{SharedRuntime(), UdpScaling::kSharedSocket, settings});
    // A new port for each Start; later clients reach the server through port_.
    port_ = testing::FreeLoopbackPort();
    host_->ReCreateServer(Addr(), lc_, std::move(svc));
    // Waiting for the bind lets the assertions and the first client packet see live sockets.
    host_->CurrentPair()->WaitBound();
    ASSERT_TRUE(host_->CurrentPair()->UdpListener());
    ASSERT_TRUE(host_->CurrentPair()->TcpListener());
  }
  void TearDown() override { host_.reset(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  std::shared_ptr<TestListenConfig> lc_ = std::make_shared<TestListenConfig>();
  // A default host with no server, so tests that never call Start, such as the bind-failure test,
  // still have one. TearDown resets it so each test's listeners stop during that test's teardown.
  std::unique_ptr<ListenerHost> host_ =
      std::make_unique<ListenerHost>(ListenerHostOptions{SharedRuntime(), UdpScaling::kSharedSocket, {}});
  uint16_t port_ = 0;
};

// Packs the six 16-bit header fields big-endian into 12 bytes: id 1 becomes "\x00\x01".
std::string RawHeader(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  std::string h;
  for (uint16_t v : {id, flags, qd, an, ns, ar}) {
    h.push_back(static_cast<char>(v >> 8));
    h.push_back(static_cast<char>(v & 0xff));
  }
  return h;
}

// The question section of a query for a.test. A IN, in wire form.
const std::string kQuestion = std::string(
    "\x01"
    "a\x04"
    "test\x00\x00\x01\x00\x01",
    12);

TEST_F(ListenerTest, AdmissionChecksOverUdpAndTcp) {
  std::atomic<int> handled{0};
  Start(std::make_shared<FuncService>([&](ConstMsgPtr r) -> asio::awaitable<MsgResult> {
    ++handled;
    co_return MsgResult{ReplyWithA(*r, 1), {}};
  }));
  struct Case {
    std::string name;
    std::string wire;
    // `opcode` and `questions` are the values the error reply must carry.
    std::optional<uint16_t> rcode;  // nothing: dropped
    uint8_t opcode = 0;
    size_t questions = 0;
  };
  // The RD bit of the flags word. In the cases, 0x8000 is the QR bit and `n << 11` puts opcode n
  // in bits 11 to 14.
  const uint16_t rd = 0x0100;
  // The expected outcomes: "short" is one byte under the 12-byte header and "reply" has QR set, so
  // both are dropped. IQUERY, STATUS and UPDATE get NOTIMP with their opcode echoed, and counts
  // other than one question, at most one answer, one authority and two additional records get
  // FORMERR.
  std::vector<Case> cases = {
      {"short", std::string(11, '\0'), std::nullopt},
      {"reply", RawHeader(1, 0x8000 | rd, 1, 0, 0, 0) + kQuestion, std::nullopt},
      {"iquery", RawHeader(2, (1 << 11) | rd, 1, 0, 0, 0) + kQuestion, dnsmsg::kRcodeNotImplemented, 1},
      {"status", RawHeader(3, (2 << 11), 1, 0, 0, 0) + kQuestion, dnsmsg::kRcodeNotImplemented, 2},
      {"update", RawHeader(4, (5 << 11), 1, 0, 0, 0) + kQuestion, dnsmsg::kRcodeNotImplemented, 5},
      {"two questions", RawHeader(5, rd, 2, 0, 0, 0) + kQuestion + kQuestion, dnsmsg::kRcodeFormatError},
      {"no question", RawHeader(6, rd, 0, 0, 0, 0), dnsmsg::kRcodeFormatError},
      {"two answers", RawHeader(7, rd, 1, 2, 0, 0) + kQuestion, dnsmsg::kRcodeFormatError},
      {"two authority", RawHeader(8, rd, 1, 0, 2, 0) + kQuestion, dnsmsg::kRcodeFormatError},
      {"three additional", RawHeader(9, rd, 1, 0, 0, 3) + kQuestion, dnsmsg::kRcodeFormatError},
      // The question decodes, the announced answer record does not: FORMERR echoing the question.
      {"cut body", RawHeader(10, rd, 1, 1, 0, 0) + kQuestion + "\xc0", dnsmsg::kRcodeFormatError, 0, 1},
      {"garbage name",
       RawHeader(11, rd, 1, 0, 0, 0) + "\x3f"
                                       "abc",
       dnsmsg::kRcodeFormatError},
  };
  // Id 777 marks the reply to the good query, so any other id is the reply to the case's wire.
  const auto good = MakeQuery("ok.test.", dnsmsg::kTypeA, 777);
  for (bool tcp : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (tcp ? " over tcp" : " over udp"));
      std::optional<dnsmsg::Message> got;
      if (tcp) {
        // One request after another: a dropped message shows as the good reply coming first.
        TcpClient cl(port_);
        cl.SendFramed(c.wire);
        cl.SendFramed(PackOrDie(good));
        got = cl.Recv();
        ASSERT_TRUE(got);
        if (c.rcode) {
          auto second = cl.Recv();
          ASSERT_TRUE(second);
          EXPECT_EQ(second->id, 777);
        }
      } else {
        // Several threads read the socket, so replies may come in either order: collect them
        // until the good query (and a second one after it) have been answered.
        UdpClient cl(port_);
        cl.SendRaw(c.wire);
        cl.SendRaw(PackOrDie(good));
        std::vector<dnsmsg::Message> replies;
        bool sent_second = false;
        // The loop ends on the reply to 778, which is never stored, or when Recv yields nothing.
        while (auto m = cl.Recv()) {
          if (m->id == 778) break;
          replies.push_back(*m);
          // Query 778 is sent only after 777 has come back. By the time 778 is answered, a late
          // reply to the case's wire has had more time to arrive.
          if (m->id == 777 && !sent_second) {
            cl.SendRaw(PackOrDie(MakeQuery("ok.test.", dnsmsg::kTypeA, 778)));
            sent_second = true;
          }
        }
        ASSERT_TRUE(sent_second);
        for (auto& m : replies) {
          if (m.id != 777) got = m;
        }
        if (!c.rcode) {
          EXPECT_FALSE(got) << "a dropped message was answered";
          continue;
        }
        ASSERT_TRUE(got) << "no reply";
      }
      if (!c.rcode) {
        EXPECT_EQ(got->id, 777);
        continue;
      }
      // Error replies carry the case's own id (1 to 11), so they must differ from 777.
      EXPECT_NE(got->id, 777);
      EXPECT_TRUE(got->response);
      EXPECT_FALSE(got->authoritative);
      EXPECT_EQ(got->rcode, *c.rcode);
      EXPECT_EQ(got->opcode, c.opcode);
      EXPECT_EQ(got->question.size(), c.questions);
      EXPECT_TRUE(got->answer.empty() && got->ns.empty() && got->extra.empty());
      if (c.name == "iquery") {
        // IQUERY is the one case whose error reply is checked for the request's RD flag.
        EXPECT_TRUE(got->recursion_desired);  // the request's header
      }
    }
  }
  // Only the good queries (two per case over UDP, one over TCP) reached the service.
  EXPECT_EQ(handled.load(), 3 * static_cast<int>(cases.size()));
  // NOTIFY is answered with success and its opcode echoed, unlike the opcodes that get NOTIMP.
  auto notify = MakeQuery("a.test.", dnsmsg::kTypeSOA, 99);
  notify.opcode = dnsmsg::kOpcodeNotify;
  UdpClient cl(port_);
  auto got = cl.Exchange(notify);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rcode, dnsmsg::kRcodeSuccess);
  EXPECT_EQ(got->opcode, dnsmsg::kOpcodeNotify);
}

TEST_F(ListenerTest, UdpTruncatesToRequesterSizeTcpDoesNot) {
  Start(AnswerWith(60));  // about 1 kB
  struct Case {
    int edns;
    size_t limit;
  };
  // EDNS 0 and EDNS 100 both expect the 512-byte limit, so an offer below 512 is raised to 512. An
  // offer of 700 expects 700.
  for (auto c : std::vector<Case>{{0, 512}, {100, 512}, {700, 700}}) {
    SCOPED_TRACE(c.edns);
    UdpClient cl(port_);
    cl.SendRaw(PackOrDie(MakeQuery("big.test.", dnsmsg::kTypeA, 1, c.edns)));
    auto raw = cl.RecvRaw();
    ASSERT_TRUE(raw);
    EXPECT_LE(raw->size(), c.limit);
    // For the 512 limit, the reply must be more than 472 bytes.
    EXPECT_GT(raw->size(), c.limit - 40);  // cut at the limit, not far below it
    dnsmsg::Message m;
    // Unpack returns an error value, so a false result means it decoded.
    ASSERT_FALSE(dnsmsg::Message::Unpack(*raw, m));
    EXPECT_TRUE(m.truncated);
    EXPECT_LT(m.answer.size(), 60u);
  }
  UdpClient cl(port_);
  auto full = cl.Exchange(MakeQuery("big.test.", dnsmsg::kTypeA, 1, 4096));
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->truncated);
  EXPECT_EQ(full->answer.size(), 60u);

  // At the boundary: a reply of exactly the offered size goes whole, one byte less cuts it.
  cl.SendRaw(PackOrDie(MakeQuery("big.test.", dnsmsg::kTypeA, 3, 4096)));
  auto whole = cl.RecvRaw();
  ASSERT_TRUE(whole);
  // The size of the whole reply when 4096 is offered. It must exceed 512 so that both offers below
  // stay above the floor and take effect.
  const int exact = static_cast<int>(whole->size());
  ASSERT_GT(exact, 512);
  for (const int offered : {exact, exact - 1}) {
    SCOPED_TRACE(offered);
    cl.SendRaw(PackOrDie(MakeQuery("big.test.", dnsmsg::kTypeA, 3, offered)));
    auto raw = cl.RecvRaw();
    ASSERT_TRUE(raw);
    dnsmsg::Message m;
    ASSERT_FALSE(dnsmsg::Message::Unpack(*raw, m));
    EXPECT_EQ(m.truncated, offered < exact);
    EXPECT_EQ(m.answer.size() == 60u, offered == exact);
    // At the exact size, the bytes match the whole reply.
    EXPECT_EQ(*raw == *whole, offered == exact);
  }

  TcpClient tc(port_);
  // The TCP query offers no EDNS size, and all 60 records still arrive.
  auto t = tc.Exchange(MakeQuery("big.test.", dnsmsg::kTypeA, 2));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->truncated);
  EXPECT_EQ(t->answer.size(), 60u);
}

TEST_F(ListenerTest, RepliesAreCompressed) {
  Start(AnswerWith(20));
  UdpClient cl(port_);
  cl.SendRaw(PackOrDie(MakeQuery("a-rather-long-name.example.test.", dnsmsg::kTypeA, 1, 4096)));
  auto raw = cl.RecvRaw();
  ASSERT_TRUE(raw);
  // Uncompressed, the 20 owner names alone would take 20 * 34 bytes.
  EXPECT_LT(raw->size(), 20u * 34u);
}

TEST_F(ListenerTest, HandlerErrorBecomesServfailBuiltFromRequest) {
  Start(std::make_shared<FuncService>([](ConstMsgPtr) -> asio::awaitable<MsgResult> {
    // The service returns no message and an error. The listener must build SERVFAIL itself from
    // the request.
    co_return MsgResult{nullptr, Error::New("upstream broke")};
  }));
  auto q = MakeQuery("a.test.", dnsmsg::kTypeA, 4660);
  // CD is set so the test can check the flag is copied from the request, along with the id, RD and
  // question.
  q.checking_disabled = true;
  for (bool tcp : {false, true}) {
    std::optional<dnsmsg::Message> got;
    if (tcp) {
      // A new client per transport, so the UDP and TCP replies are checked apart.
      got = TcpClient(port_).Exchange(q);
    } else {
      got = UdpClient(port_).Exchange(q);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, 4660);
    EXPECT_TRUE(got->response);
    EXPECT_TRUE(got->recursion_desired);
    EXPECT_TRUE(got->checking_disabled);
    EXPECT_EQ(got->rcode, dnsmsg::kRcodeServerFailure);
    ASSERT_EQ(got->question.size(), 1u);
    EXPECT_EQ(got->question[0], q.question[0]);
    EXPECT_TRUE(got->answer.empty());
  }
}

TEST_F(ListenerTest, TcpServesOneAfterAnotherUpToTheLimit) {
  Start(AnswerWith(1));
  TcpClient cl(port_);
  // 130 queries written at once: 128 replies in order, then the connection is closed.
  std::string all;
  // Each body gets a 2-byte big-endian length prefix: a 300-byte body gets 0x01 0x2C. All 130
  // frames go out in one write.
  for (int i = 0; i < 130; ++i) {
    std::string body = PackOrDie(MakeQuery("a.test.", dnsmsg::kTypeA, static_cast<uint16_t>(i)));
    all.push_back(static_cast<char>(body.size() >> 8));
    all.push_back(static_cast<char>(body.size() & 0xff));
    all += body;
  }
  cl.SendRaw(all);
  // Replies come back in id order, 0 to 127. Queries 128 and 129 are never answered before the
  // close.
  for (int i = 0; i < 128; ++i) {
    auto m = cl.Recv();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->id, i);
  }
  EXPECT_TRUE(cl.ClosedByPeer());
}

TEST_F(ListenerTest, TcpTimeLimitsCloseIdleConnections) {
  FacilitySettings s;
  // Short limits keep the test fast: 150 ms for the first read and 300 ms idle.
  s.tcp_first_read = 150ms;
  s.tcp_idle = 300ms;
  Start(AnswerWith(1), s);
  {
    TcpClient silent(port_);  // never sends: closed after the first-read limit
    EXPECT_TRUE(silent.ClosedByPeer());
  }
  {
    TcpClient half(port_);  // a length prefix and half a message
    // The prefix 0x0020 announces 32 bytes, but only one follows, so the read never completes
    // before the limit.
    half.SendRaw(std::string("\x00\x20\x12", 3));
    EXPECT_TRUE(half.ClosedByPeer());
  }
  TcpClient one(port_);
  ASSERT_TRUE(one.Exchange(MakeQuery("a.test.", dnsmsg::kTypeA)));
  // Once the reply is sent, the connection sits idle and the idle limit closes it.
  EXPECT_TRUE(one.ClosedByPeer());  // idle after a reply
}

TEST_F(ListenerTest, ShortTcpMessageIsDroppedAndTheConnectionGoesOn) {
  Start(AnswerWith(1));
  TcpClient cl(port_);
  // A 5-byte body is shorter than a header. It is dropped without a reply, and the same connection
  // still answers id 31.
  cl.SendFramed(std::string(5, '\x01'));
  auto got = cl.Exchange(MakeQuery("a.test.", dnsmsg::kTypeA, 31));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 31);
}

TEST_F(ListenerTest, GarbageFloodDoesNotStopServing) {
  Start(AnswerWith(1));
  UdpClient noisy(port_);
  UdpClient cl(port_);
  // A fixed seed makes the junk the same on every run. Lengths range from 0 to 599 bytes, so empty
  // datagrams occur too.
  std::mt19937 rng(7);
  // Bursts small enough for the socket buffer, each followed by a real query.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 100; ++i) {
      std::string junk(rng() % 600, '\0');
      for (auto& ch : junk) ch = static_cast<char>(rng());
      noisy.SendRaw(junk);
    }
    // A real query from a second socket after each burst must still get its own reply.
    auto got = cl.Exchange(MakeQuery("a.test.", dnsmsg::kTypeA, static_cast<uint16_t>(round)));
    ASSERT_TRUE(got) << round;
    EXPECT_EQ(got->id, round);
  }
}

TEST_F(ListenerTest, ServiceSwapKeepsSocketsAndRequestsInFlightKeepTheirService) {
  async::Event release;
  // The latch makes sure the slow request is inside s1 before the swap, so it is truly in flight.
  std::latch entered(1);
  auto s1 = std::make_shared<FuncService>([&](ConstMsgPtr r) -> asio::awaitable<MsgResult> {
    entered.count_down();
    co_await release.async_wait();
    co_return MsgResult{ReplyWithA(*r, 1), {}};
  });
  Start(s1);
  auto udp_before = host_->CurrentPair()->UdpListener();
  UdpClient slow(port_);
  slow.SendRaw(PackOrDie(MakeQuery("a.test.", dnsmsg::kTypeA, 1)));
  entered.wait();

  // The same address keeps the existing UDP listener, as checked by pointer. New requests go to
  // the three-record service.
  host_->ReCreateServer(Addr(), lc_, AnswerWith(3));  // same address: a swap
  EXPECT_EQ(host_->CurrentPair()->UdpListener(), udp_before);
  auto fresh = UdpClient(port_).Exchange(MakeQuery("a.test.", dnsmsg::kTypeA, 2));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->answer.size(), 3u);

  // Only now does the held request finish. It still gets s1's one-record reply, sent after the
  // swap.
  release.Fire();
  auto old = slow.Recv();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->answer.size(), 1u);
}

TEST_F(ListenerTest, StopWaitsForRequestsInFlightThenFreesThePort) {
  async::Event release;
  std::latch entered(1);
  Start(std::make_shared<FuncService>([&](ConstMsgPtr r) -> asio::awaitable<MsgResult> {
    entered.count_down();
    co_await release.async_wait();
    co_return MsgResult{ReplyWithA(*r, 1), {}};
  }));
  UdpClient cl(port_);
  cl.SendRaw(PackOrDie(MakeQuery("a.test.", dnsmsg::kTypeA, 8)));
  entered.wait();
  // An empty address stops the server. It runs on another thread because the call blocks until the
  // held request finishes, and the 200 ms timeout shows that it does.
  auto stopped = std::async(std::launch::async, [this] { host_->ReCreateServer("", nullptr, nullptr); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  release.Fire();
  stopped.get();
  // After the stop, the host reports no address.
  EXPECT_EQ(host_->CurrentAddress(), "");
  auto reply = cl.Recv();  // the request in flight was still answered
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 8);

  // The old address can be bound again.
  host_->ReCreateServer(Addr(), lc_, AnswerWith(2));
  host_->CurrentPair()->WaitBound();
  auto again = UdpClient(port_).Exchange(MakeQuery("a.test.", dnsmsg::kTypeA, 9));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answer.size(), 2u);
}

TEST_F(ListenerTest, BadAddressesStartNothing) {
  LogCapture logs;
  Start(AnswerWith(1));
  // Each bad address leaves no server running, and the earlier good listener is stopped too. Only
  // the missing port produces a log line.
  host_->ReCreateServer("127.0.0.1", lc_, AnswerWith(1));  // no port: logged
  EXPECT_EQ(host_->CurrentAddress(), "");
  host_->ReCreateServer("127.0.0.1:0", lc_, AnswerWith(1));  // port 0: silent
  EXPECT_EQ(host_->CurrentAddress(), "");
  host_->ReCreateServer("127.0.0.1:", lc_, AnswerWith(1));  // empty port: silent
  EXPECT_EQ(host_->CurrentAddress(), "");
  EXPECT_FALSE(host_->CurrentPair()->UdpListener());
  auto lines = logs.Drain();
  int errors = 0;
  for (const auto& l : lines) {
    // rfind from position 0 tests for a prefix.
    if (l.rfind("Start DNS server error: ", 0) == 0) {
      ++errors;
      EXPECT_EQ(l, "Start DNS server error: address 127.0.0.1: missing port in address");
    }
  }
  EXPECT_EQ(errors, 1);
  // The 300 ms argument keeps the silence check short. No reply is expected because the listener
  // from Start was stopped.
  UdpClient cl(port_, 300ms);
  cl.SendRaw(PackOrDie(MakeQuery("a.test.", dnsmsg::kTypeA)));
  EXPECT_FALSE(cl.Recv());  // the old listener is gone
}

TEST_F(ListenerTest, BindFailureIsLoggedPerTransport) {
  // Hold the UDP port with another socket: UDP fails, TCP comes up. The port is below the ephemeral
  // range, where no outgoing connection of a busy machine can hold the same TCP port.
  asio::io_context io;
  // The holder takes the UDP port. Its number is then given to the host, so only the UDP bind
  // fails.
  asio::ip::udp::socket holder(io, {asio::ip::make_address("127.0.0.1"), testing::FreeLoopbackPort()});
  const uint16_t port = holder.local_endpoint().port();
  LogCapture logs;
  host_->ReCreateServer("127.0.0.1:" + std::to_string(port), lc_, AnswerWith(1));
  host_->CurrentPair()->WaitBound();
  // Each transport logs on its own: an error line for UDP and a listening line for TCP, both
  // naming the port.
  auto line = logs.WaitFor("Start DNS server(UDP) error: ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("address already in use"), std::string::npos) << *line;
  EXPECT_TRUE(logs.WaitFor("DNS server(TCP) listening at: 127.0.0.1:" + std::to_string(port)));
  // The pair holds no UDP listener, yet TCP on the same port still answers.
  EXPECT_FALSE(host_->CurrentPair()->UdpListener());
  auto got = TcpClient(port).Exchange(MakeQuery("a.test.", dnsmsg::kTypeA));
  EXPECT_TRUE(got);
}

TEST_F(ListenerTest, ListeningLinesNameTheBoundAddress) {
  LogCapture logs;
  Start(AnswerWith(1));
  // The listening line names the bound address with its port, as built by Addr.
  EXPECT_TRUE(logs.WaitFor("DNS server(UDP) listening at: " + Addr()));
}

}  // namespace
}  // namespace ombrix::dns
