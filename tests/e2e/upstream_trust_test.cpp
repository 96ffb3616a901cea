// What an upstream, or someone posing as one, can make the running server hold or believe: forged
// replies on the server's upstream socket, and replies built to take memory in its cache.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "dns/server_test_util.h"
#include "dnsmsg/util.h"
#include "e2e/server_fixture.h"
#include "support/eventually.h"
#include "support/fake_upstream.h"
#include "support/messages.h"

namespace ombrix::e2e {
namespace {

using testing::FakeStep;
using testing::FakeUpstream;
using testing::MakeQuery;
using testing::PackOrDie;

// A UDP socket on 127.0.0.1, owned here; `reuse_port` lets a second socket share the address.
class Udp {
 public:
  Udp(const char* ip, uint16_t port, bool reuse_port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const int one = 1;
    if (reuse_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a = Addr(ip, port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  bool Ok() const { return ok_; }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void SendTo(const std::string& bytes, uint16_t port) const {
    sockaddr_in to = Addr("127.0.0.1", port);
    (void)::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
  }
  // One datagram and the port it came from, or nothing after `limit`.
  std::optional<std::pair<std::string, uint16_t>> Receive(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::string buf(65535, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return std::pair{buf, ntohs(from.sin_port)};
  }

 private:
  static sockaddr_in Addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }
  int fd_;
  bool ok_ = false;
};

// The bytes waiting in the receive queue of the UDP socket bound to 127.0.0.1:port, from
// /proc/net/udp; -1 when there is none.
long ReceiveQueue(uint16_t port) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::ifstream f("/proc/net/udp");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    if (!(in >> slot >> local >> remote >> state >> queues) || local != want) continue;
    return std::strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16);
  }
  return -1;
}

// Waits, polling finely, until that queue holds less than `room` bytes; false after 5 s.
bool WaitForRoom(uint16_t port, long room) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ReceiveQueue(port) >= room) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

long DefaultReceiveBuffer() {
  std::ifstream f("/proc/sys/net/core/rmem_default");
  long v = 0;
  f >> v;
  return v > 0 ? v : 212992;
}

dnsmsg::Message AnswerA(const dnsmsg::Message& q, uint16_t id, std::array<uint8_t, 4> addr) {
  dnsmsg::Message r;
  r.SetReply(q);
  r.id = id;
  r.recursion_available = true;
  r.answer.push_back(testing::ARecord(q.question[0].name.ToText(), addr, 3600));
  return r;
}

class UpstreamTrustE2E : public ServerE2E {};

// A forger who knows the server's upstream port, and who can even send from the upstream's own
// address, floods forged answers (every ID) while the real upstream takes its time: the answer that counts
// is the upstream's, for the client and in the cache. The forger is also the client, so it knows
// the ID that the client chose.
TEST_F(UpstreamTrustE2E, ForgedRepliesAreNeitherAnsweredNorCached) {
  const uint16_t up_port = testing::FreeLoopbackPort();
  Udp upstream("127.0.0.1", up_port, true);
  ASSERT_TRUE(upstream.Ok());
  auto& srv = StartUpstream("udp://127.0.0.1:" + std::to_string(up_port), {"--mode", "normal"},
                            {"OMBRIX_LOG_LEVEL=debug"});

  constexpr uint16_t kClientId = 4660;
  // One time in 65536 the server draws the client's ID itself; another name is then asked. On the
  // last try the forger goes ahead whatever the ID.
  for (int attempt = 0;; ++attempt) {
    const std::string name = "victim" + std::to_string(attempt) + ".example.";
    const dnsmsg::Message query = MakeQuery(name, dnsmsg::kTypeA, kClientId);
    auto asked = std::async(std::launch::async, [&] {
      testing::UdpClient client(port_, std::chrono::seconds(15));
      return client.Exchange(query);
    });
    auto seen = upstream.Receive(std::chrono::seconds(10));
    ASSERT_TRUE(seen) << "the query never reached the upstream";
    const uint16_t source_port = seen->second;
    dnsmsg::Message wire;
    ASSERT_FALSE(dnsmsg::Message::Unpack(seen->first, wire));
    if (wire.id == kClientId && attempt < 2) {
      upstream.SendTo(PackOrDie(AnswerA(wire, wire.id, {192, 0, 2, 1})), source_port);
      asked.wait();
      continue;
    }
    EXPECT_NE(wire.id, kClientId) << "the query went upstream with the client's own ID";

    // From the upstream's own address: the client's ID first, then every other ID but the one on
    // the wire, paced so that the server's socket never has to drop one. All of it has to fit in
    // the server's 5 s for the exchange: the queue is looked at once for every 128 datagrams, which
    // take about 106 KB of it (832 bytes each as the kernel counts them), with a quarter free.
    const auto flood_start = std::chrono::steady_clock::now();
    {
      Udp spoof("127.0.0.1", up_port, true);
      ASSERT_TRUE(spoof.Ok());
      const long room = DefaultReceiveBuffer() / 4;
      std::string forged = PackOrDie(AnswerA(wire, 0, {6, 6, 6, 6}));  // the ID goes in per datagram
      int sent = 0;
      for (uint32_t i = 0; i <= 0xFFFF; ++i) {
        const auto id = static_cast<uint16_t>(kClientId + i);
        if (id == wire.id && i > 0) continue;
        if (sent++ % 128 == 0) {
          ASSERT_TRUE(WaitForRoom(source_port, room));
        }
        forged[0] = static_cast<char>(id >> 8);
        forged[1] = static_cast<char>(id);
        spoof.SendTo(forged, source_port);
      }
      // From elsewhere with the right ID (and the client's): another port, another address.
      Udp other_port("127.0.0.1", 0, false);
      Udp other_addr("127.0.0.2", up_port, true);
      for (const Udp* from : {&other_port, &other_addr}) {
        ASSERT_TRUE(from->Ok());
        for (uint16_t id : {wire.id, kClientId})
          from->SendTo(PackOrDie(AnswerA(wire, id, {6, 6, 6, 7})), source_port);
      }
    }
    std::cerr << "forged replies sent in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       flood_start)
                     .count()
              << " ms\n";
    upstream.SendTo(PackOrDie(AnswerA(wire, wire.id, {192, 0, 2, 1})), source_port);

    auto reply = asked.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, kClientId);
    EXPECT_EQ(dnsmsg::MsgToLogString(*reply), "[192.0.2.1] A");
    // Served again from the cache (the upstream answers no second time).
    EXPECT_NE(Dig({name, "A"}).find("\tIN\tA\t192.0.2.1"), std::string::npos);
    EXPECT_FALSE(upstream.Receive(std::chrono::milliseconds(100)));
    // What reached the process was counted; what came from elsewhere never got that far.
    EXPECT_TRUE(srv.WaitForLine("[DNS] Dropped 65535 datagrams from 127.0.0.1:" + std::to_string(up_port) +
                                " that did not answer ;" + name));
    EXPECT_EQ(StopWithSignal(), 0);
    return;
  }
}

// An upstream that answers with replies as large as a message can be, for 1500 names, against a
// cache of 4 MiB: half of them honest 62 KB replies, half a 65 KB message of compressed names that
// would take 1.8 MB decoded. The server's resident memory stays within the cache's budget and a
// fixed margin for everything else (ASan's shadow and allocator included).
TEST_F(UpstreamTrustE2E, CacheMemoryStaysWithinItsBudget) {
  const std::string label(63, 'x');
  const std::string long_name = label + "." + label + "." + label + "." + std::string(61, 'y') + ".";
  // Each kind is packed once for a name of the same length; a query gets a copy with its own ID
  // and name (compression pointers stay valid, as the name keeps its place and length).
  auto make = [&](const std::string& qname, bool honest) {
    dnsmsg::Message r = FakeUpstream::Reply(MakeQuery(qname, dnsmsg::kTypeTXT));
    r.compress = true;
    if (honest) {
      for (int i = 0; i < 230; ++i) {
        r.answer.push_back({r.question[0].name, dnsmsg::kTypeTXT, dnsmsg::kClassINET, 3600,
                            dnsmsg::rdata::TXT{{std::string(255, static_cast<char>('a' + i % 26))}}});
      }
    } else {
      for (int i = 0; i < 4050; ++i) r.answer.push_back(testing::ARecord(long_name, {192, 0, 2, 1}, 3600));
    }
    return PackOrDie(r);
  };
  const std::string honest = make("honest0000.example.", true);
  const std::string amplified = make("amplified0000.example.", false);
  FakeUpstream up([&](const dnsmsg::Message& q, bool tcp) {
    if (!tcp) return std::vector<FakeStep>{};
    const std::string& name = q.question[0].name.Wire();
    std::string wire = name.size() == 20 ? honest : amplified;
    wire[0] = static_cast<char>(q.id >> 8);
    wire[1] = static_cast<char>(q.id);
    wire.replace(dnsmsg::kHeaderLen, name.size(), name);
    return std::vector{FakeStep::Raw(std::move(wire))};
  });
  const std::string file = dir_ + "/config.yaml";
  constexpr long kBudget = 4 << 20;
  auto& srv = StartWith(
      [&](uint16_t port) {
        std::ofstream(file) << "listen: 127.0.0.1:" << port << "\nnameserver: [tcp://" << up.Addr() << "]\n"
                            << "cache-max-bytes: " << kBudget << "\n";
        return std::vector<std::string>{"-c", file};
      },
      {"ASAN_OPTIONS=quarantine_size_mb=0"});

  std::vector<std::unique_ptr<testing::UdpClient>> clients;
  for (int i = 0; i < 8; ++i)
    clients.push_back(std::make_unique<testing::UdpClient>(port_, std::chrono::seconds(10)));
  auto ask = [&](int from, int n) {
    int truncated = 0, servfail = 0;
    for (int i = from; i < from + n; i += static_cast<int>(clients.size())) {
      for (size_t c = 0; c < clients.size(); ++c) {
        const int k = i + static_cast<int>(c);
        char name[32];
        std::snprintf(name, sizeof name, "%s%04d.example.", k % 2 ? "honest" : "amplified", k);
        clients[c]->SendRaw(PackOrDie(MakeQuery(name, dnsmsg::kTypeTXT, static_cast<uint16_t>(k))));
      }
      for (auto& c : clients) {
        auto r = c->Recv();
        if (!r) continue;
        truncated += r->truncated;
        servfail += r->rcode == dnsmsg::kRcodeServerFailure;
      }
    }
    return std::pair{truncated, servfail};
  };
  // The first round warms up the allocator, the threads and the connection to the upstream.
  ask(0, 64);
  const long base = srv.RssKB("VmHWM:");
  const long limit = base + (kBudget + (48 << 20)) / 1024;
  int truncated = 0, servfail = 0;
  constexpr int kNames = 1504;
  for (int at = 64; at < kNames; at += 96) {
    auto [t, s] = ask(at, 96);
    truncated += t;
    servfail += s;
    // Fails at once rather than taking the machine's memory.
    ASSERT_LT(srv.RssKB("VmHWM:"), limit) << "after " << at + 96 << " names; at the start " << base << " kB";
  }
  std::cerr << "server peak RSS kB: after warm-up " << base << ", at the end " << srv.RssKB("VmHWM:") << "\n";
  // The honest replies were answered (cut to fit UDP), the oversized ones refused as malformed.
  EXPECT_GT(truncated, 650);
  EXPECT_GT(servfail, 650);
  // Every honest name was asked once and every oversized one twice (a failed exchange is retried
  // once in the background). The newest honest answer is then a hit: the upstream is not asked.
  ASSERT_TRUE(testing::Eventually([&] { return up.TcpQueries() == kNames / 2 * 3; })) << up.TcpQueries();
  const std::string hit = Dig({"honest1495.example", "TXT", "+ignore"});
  EXPECT_NE(hit.find("status: NOERROR"), std::string::npos) << hit;
  EXPECT_EQ(up.TcpQueries(), kNames / 2 * 3);
  EXPECT_EQ(StopWithSignal(), 0);
}

}  // namespace
}  // namespace ombrix::e2e
