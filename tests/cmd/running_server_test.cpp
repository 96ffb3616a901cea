// The running server's chain rebuild on real listeners: stored policies replace the file's, the
// answer cache starts empty, fake addresses stay, unusable stored nameservers are skipped, and a
// query in flight finishes on the chain it started with.
#include "cmd/ombrix-dns/running_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "config/nameserver.h"
#include "dns/server_test_util.h"
#include "support/fake_upstream.h"
#include "support/knotd.h"
#include "support/temp_dir.h"

namespace ombrix::cmd {
namespace {

using testing::FakeStep;
using testing::FakeUpstream;
using testing::MakeQuery;

class Rebuild : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    upstream_ = std::make_unique<FakeUpstream>([](const dnsmsg::Message& q, bool) {
      std::chrono::milliseconds delay{0};
      if (q.question[0].name.ToText() == "slow.example.") delay = std::chrono::milliseconds(500);
      return std::vector<FakeStep>{FakeStep::Send(FakeUpstream::ReplyA(q, {"192.0.2.7"}), delay)};
    });
    auto store = policy::PolicyStore::NewPolicyStore(Path("policy.json"));
    ASSERT_TRUE(store);
    store_ = *store;
  }

  // A fake-ip server on a free loopback port forwarding to the scripted upstream, with one policy
  // from the "file" that refuses file.example.
  void StartServer() {
    port_ = testing::FreeLoopbackPort();
    auto cfg = config::BuildConfigFromFlags("127.0.0.1:" + std::to_string(port_), "fake-ip", "198.18.0.1/16",
                                            1, 100, "lru", false, {"udp://" + upstream_->Addr()}, "");
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cfg->dns_config.default_servers.clear();
    cfg->dns_config.policy = *config::ParseNameServerPolicy(
        std::vector<std::pair<std::string, std::string>>{{"+.file.example", "rcode://refused"}});
    dns::ListenerHostOptions options;
    options.runtime = std::make_shared<async::Runtime>(2);
    server_ = std::make_unique<RunningServer>(std::move(*cfg), store_, options);
    ASSERT_FALSE(server_->Start());
    server_->Host().CurrentPair()->WaitBound();
  }

  dnsmsg::Message Ask(const std::string& name, uint16_t type) {
    testing::UdpClient c(port_);
    auto r = c.Exchange(MakeQuery(name, type));
    if (!r) throw std::runtime_error("no answer for " + name);
    return *r;
  }
  std::string RebuildNow() {
    std::ostringstream out;
    Error err = server_->RebuildDnsChain(out);
    EXPECT_FALSE(err) << err.Text();
    return out.str();
  }

  std::unique_ptr<FakeUpstream> upstream_;
  std::shared_ptr<policy::PolicyStore> store_;
  std::unique_ptr<RunningServer> server_;
  uint16_t port_ = 0;
};

TEST_F(Rebuild, StoredPoliciesReplaceTheFilesAndTheCacheStartsEmpty) {
  StartServer();
  EXPECT_EQ(Ask("file.example", dnsmsg::kTypeMX).rcode, dnsmsg::kRcodeRefused);
  EXPECT_EQ(Ask("a.example", dnsmsg::kTypeMX).rcode, dnsmsg::kRcodeSuccess);
  EXPECT_EQ(Ask("a.example", dnsmsg::kTypeMX).rcode, dnsmsg::kRcodeSuccess);
  EXPECT_EQ(upstream_->UdpQueries(), 1);  // the second came from the cache
  const auto fake = Ask("host.example", dnsmsg::kTypeA);
  ASSERT_EQ(fake.answer.size(), 1u);

  ASSERT_FALSE(store_->Add({"+.pol.example", {"rcode://refused"}}));
  ASSERT_FALSE(store_->Add({"+.bad.example", {"ftp://x", "rcode://nxdomain"}}));
  EXPECT_EQ(RebuildNow(), "DNS chain rebuilt: 2 policies loaded\n");

  EXPECT_EQ(Ask("pol.example", dnsmsg::kTypeMX).rcode, dnsmsg::kRcodeRefused);
  EXPECT_EQ(Ask("www.pol.example", dnsmsg::kTypeMX).rcode, dnsmsg::kRcodeRefused);
  // The file's policy is no longer in force: file.example goes to the main upstream now.
  EXPECT_EQ(Ask("file.example", dnsmsg::kTypeMX).rcode, dnsmsg::kRcodeSuccess);
  // The entry without a usable nameserver is left out: bad.example goes there too.
  EXPECT_EQ(Ask("bad.example", dnsmsg::kTypeMX).rcode, dnsmsg::kRcodeSuccess);
  // A new, empty cache: asked upstream again.
  const int before = upstream_->UdpQueries();
  EXPECT_EQ(Ask("a.example", dnsmsg::kTypeMX).rcode, dnsmsg::kRcodeSuccess);
  EXPECT_EQ(upstream_->UdpQueries(), before + 1);
  // The same pools: the name keeps its fake address.
  const auto again = Ask("host.example", dnsmsg::kTypeA);
  ASSERT_EQ(again.answer.size(), 1u);
  EXPECT_TRUE(again.answer[0] == fake.answer[0]);

  const auto cfg = server_->Config();
  ASSERT_EQ(cfg.dns_config.policy.size(), 1u);
  EXPECT_EQ(cfg.dns_config.policy[0].domain, "+.pol.example");
  server_->StopListeners();
  EXPECT_EQ(server_->Host().CurrentAddress(), "");
}

TEST_F(Rebuild, AQueryInFlightFinishesOnTheOldChain) {
  StartServer();
  std::optional<dnsmsg::Message> slow;
  std::thread asker([&] {
    testing::UdpClient c(port_);
    slow = c.Exchange(MakeQuery("slow.example", dnsmsg::kTypeMX));
  });
  ASSERT_TRUE(upstream_->WaitUntil([](int udp, int, int) { return udp >= 1; }));
  ASSERT_FALSE(store_->Add({"+.slow.example", {"rcode://refused"}}));
  RebuildNow();
  asker.join();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->rcode, dnsmsg::kRcodeSuccess);
  ASSERT_EQ(slow->answer.size(), 1u);
  EXPECT_EQ(Ask("slow.example", dnsmsg::kTypeMX).rcode, dnsmsg::kRcodeRefused);  // the new chain
}

TEST_F(Rebuild, ConcurrentRebuildsEachSeeTheWholeStore) {
  StartServer();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (store_->Add({"+.d" + std::to_string(i) + ".example", {"rcode://refused"}})) ++failures;
      std::ostringstream out;
      if (server_->RebuildDnsChain(out)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server_->Config().dns_config.policy.size(), 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(Ask("d" + std::to_string(i) + ".example", dnsmsg::kTypeMX).rcode, dnsmsg::kRcodeRefused);
}

TEST_F(Rebuild, AResolverThatCannotBeBuiltStartsNothing) {
  auto cfg = config::BuildConfigFromFlags("127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()),
                                          "normal", "", 1, 100, "lru", false, {"rcode://nxdomain"}, "");
  ASSERT_TRUE(cfg);
  RunningServer server(std::move(*cfg), store_);
  Error err = server.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unsupported RCode type: nxdomain");
  EXPECT_EQ(server.Host().CurrentAddress(), "");
}

}  // namespace
}  // namespace ombrix::cmd
