// The network watch against the real kernel, in a network namespace of the test's own (root only):
// what a burst of changes reports, and that notices repeating what is known report nothing.
#include "platform/network_watch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"

namespace ombrix {
namespace {

using std::chrono::milliseconds;

// IPv6 stays off in it: its addresses and routes come and go on their own timers.
bool OwnNamespace() {
  static const bool kEntered =
      ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 &&
      testing::RunProgram({"/usr/sbin/sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}) == 0 &&
      testing::RunProgram({"/usr/sbin/ip", "link", "set", "lo", "up"}) == 0;
  return kEntered;
}

void Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  ASSERT_EQ(testing::RunProgram(argv, &out), 0) << out;
}

class Calls {
 public:
  void Add(const std::string& text) {
    std::lock_guard lk(mu_);
    calls_.push_back(text);
    cv_.notify_all();
  }
  // The calls once there are `n` (or after `limit`).
  std::vector<std::string> Wait(size_t n, milliseconds limit = milliseconds(5000)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

TEST(NetworkWatch, ReportsABurstOnceAndRepeatedNoticesNotAtAll) {
  if (!OwnNamespace()) GTEST_SKIP() << "needs root to make a network namespace";
  ASSERT_NO_FATAL_FAILURE(Ip({"link", "add", "nw0", "type", "veth", "peer", "name", "nw1"}));
  Calls calls;
  // Quiet long enough that the commands of one step, however slowly they run, make one burst.
  auto watch = platform::NetworkWatch::Start(milliseconds(500), [&](const std::string& t) { calls.Add(t); });
  ASSERT_TRUE(watch) << watch.error().Text();

  // A link coming up with its address and the route that goes with it: one call naming them.
  ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", "nw1", "up"}));
  ASSERT_NO_FATAL_FAILURE(Ip({"addr", "add", "10.78.0.1/24", "dev", "nw0"}));
  ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", "nw0", "up"}));
  auto got = calls.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("address 10.78.0.1/24 added on nw0"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("route 10.78.0.0/24 dev nw0 added"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("link nw0 up"), std::string::npos) << got[0];

  // The kernel repeats an address it knows when its lifetimes are renewed: no change.
  ASSERT_NO_FATAL_FAILURE(
      Ip({"addr", "change", "10.78.0.1/24", "dev", "nw0", "valid_lft", "600", "preferred_lft", "600"}));
  ASSERT_NO_FATAL_FAILURE(Ip({"route", "add", "10.79.0.0/16", "via", "10.78.0.2"}));
  got = calls.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "route 10.79.0.0/16 via 10.78.0.2 dev nw0 added");

  ASSERT_NO_FATAL_FAILURE(Ip({"addr", "del", "10.78.0.1/24", "dev", "nw0"}));
  got = calls.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[2].find("address 10.78.0.1/24 removed on nw0"), std::string::npos) << got[2];

  watch->reset();
  ASSERT_NO_FATAL_FAILURE(Ip({"link", "del", "nw0"}));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(calls.Wait(4, milliseconds(0)).size(), 3u) << "a call after the watch stopped";
}

TEST(NetworkWatch, DescribesManyChangesShortly) {
  EXPECT_EQ(platform::DescribeChanges({"a", "b"}), "a, b");
  EXPECT_EQ(platform::DescribeChanges({"a", "b", "c", "d", "e", "f"}), "a, b, c, d and 2 more");
}

}  // namespace
}  // namespace ombrix
