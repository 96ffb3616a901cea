// The server's upstream connections across changes of the network: the test makes a network
// namespace of its own for the server and another for the upstream, joined by veth pairs, starts
// a real upstream there (unbound for DNS over TLS and over HTTPS, the Go QUIC server for DNS over
// QUIC), sends a steady stream of queries through the built server and changes the path under
// it: the server's address renumbered, the link down and up again, the route moved to another
// link. Queries sent once the new path is usable must all be answered, each within a second.
// Both namespaces end with the test's process (nothing is named in /run/netns), and with them the
// links and addresses made here, however the test ends.
//
// Needs root (skipped otherwise). OMBRIX_NETCHANGE_PROGRAM runs another build of the server
// (figures of an older one); the program's own log lines are checked only without it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dnsmsg/message.h"
#include "support/daemon.h"
#include "support/go_quic_server.h"
#include "support/test_ca.h"

namespace ombrix {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The upstream's address lives on the upstream namespace's loopback, reached through a gateway:
// path 1 (10.77.1.0/24) at first, path 2 (10.77.2.0/24) for the route change.
constexpr const char* kUpstream = "10.77.9.1";

std::string Program() {
  if (const char* p = std::getenv("OMBRIX_NETCHANGE_PROGRAM"); p && *p) return p;
  return std::string(OMBRIX_BIN_DIR) + "/ombrix-dns";
}

bool OtherProgram() {
  const char* p = std::getenv("OMBRIX_NETCHANGE_PROGRAM");
  return p && *p;
}

// Runs a command to completion; its output joins the failure message when it fails.
void Must(const std::vector<std::string>& argv) {
  std::string out;
  const int rc = testing::RunProgram(argv, &out);
  std::string line;
  for (const auto& a : argv) line += a + " ";
  ASSERT_EQ(rc, 0) << line << ": " << out;
}

struct Outcome {
  Clock::time_point sent;
  Clock::time_point done;  // reply, or the end of waiting
  int rcode = -1;          // -1: no reply
};

// Queries at a steady rate over UDP, each for a name of its own (no cache helps), each waited for
// up to 7 s; the server answers SERVFAIL after its 5 s upstream limit.
class QueryStream {
 public:
  explicit QueryStream(uint16_t port) : port_(port) {}
  ~QueryStream() { Stop(); }

  void Start() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    thread_ = std::thread([this] { Run(); });
  }
  void StopSending() { sending_ = false; }
  void Stop() {
    sending_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::vector<Outcome> Outcomes() {
    std::lock_guard lk(mu_);
    return outcomes_;
  }

 private:
  void Run() {
    constexpr milliseconds kEvery{20};
    constexpr auto kWait = std::chrono::seconds(7);
    std::map<uint16_t, size_t> pending;  // message ID → index in outcomes_
    uint16_t next_id = 1;
    auto next_send = Clock::now();
    for (;;) {
      const auto now = Clock::now();
      if (sending_ && now >= next_send) {
        dnsmsg::Message q;
        q.id = next_id++;
        q.recursion_desired = true;
        const std::string name = "q" + std::to_string(q.id) + "-" + std::to_string(::getpid()) + ".test.";
        q.question.push_back({*dnsmsg::Name::FromText(name), 1, dnsmsg::kClassINET});
        auto packed = q.Pack();
        if (packed && ::send(fd_, packed->data(), packed->size(), MSG_NOSIGNAL) > 0) {
          std::lock_guard lk(mu_);
          outcomes_.push_back(Outcome{now, {}, -1});
          pending[q.id] = outcomes_.size() - 1;
        }
        next_send += kEvery;
      }
      // Those waited for long enough count as unanswered.
      {
        std::lock_guard lk(mu_);
        for (auto it = pending.begin(); it != pending.end();) {
          Outcome& o = outcomes_[it->second];
          if (now - o.sent > kWait) {
            o.done = now;
            it = pending.erase(it);
          } else {
            ++it;
          }
        }
      }
      if (!sending_ && pending.empty()) return;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 12) continue;
      const uint16_t id =
          static_cast<uint16_t>((static_cast<uint8_t>(buf[0]) << 8) | static_cast<uint8_t>(buf[1]));
      auto it = pending.find(id);
      if (it == pending.end()) continue;
      std::lock_guard lk(mu_);
      outcomes_[it->second].done = Clock::now();
      outcomes_[it->second].rcode = buf[3] & 0x0f;
      pending.erase(it);
    }
  }

  uint16_t port_;
  int fd_ = -1;
  std::atomic<bool> sending_{true};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Outcome> outcomes_;
};

enum class Change { kRenumber, kLinkFlap, kReroute };

struct Case {
  const char* name;
  const char* transport;  // "tls", "https", "quic"
  Change change;
};

class NetworkChangeTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    // The whole test program moves to a namespace of its own, before any thread of it starts.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered = testing::RunProgram({"/usr/sbin/sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}) == 0 &&
              testing::RunProgram({"/usr/sbin/ip", "link", "set", "lo", "up"}) == 0;
  }

  void SetUp() override {
    if (!entered) GTEST_SKIP() << "needs root to make network namespaces";
    // The upstream's namespace: a thread of ours enters a new one and keeps a handle on it; the
    // handle, inherited by the tools run below, names it for them.
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) == 0) upstream_ns_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY);
    }).join();
    ASSERT_GE(upstream_ns_fd_, 0);
    ns_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(upstream_ns_fd_);
    for (int pair : {1, 2}) {
      const std::string p = std::to_string(pair);
      ASSERT_NO_FATAL_FAILURE(Must(
          {"/usr/sbin/ip", "link", "add", "nc" + p, "type", "veth", "peer", "name", "nu" + p, "netns", ns_}));
      ASSERT_NO_FATAL_FAILURE(Must({"/usr/sbin/ip", "addr", "add", "10.77." + p + ".2/24", "dev", "nc" + p}));
      ASSERT_NO_FATAL_FAILURE(Must({"/usr/sbin/ip", "link", "set", "nc" + p, "up"}));
      ASSERT_NO_FATAL_FAILURE(
          InUpstream({"/usr/sbin/ip", "addr", "add", "10.77." + p + ".1/24", "dev", "nu" + p}));
      ASSERT_NO_FATAL_FAILURE(InUpstream({"/usr/sbin/ip", "link", "set", "nu" + p, "up"}));
    }
    ASSERT_NO_FATAL_FAILURE(InUpstream({"/usr/sbin/ip", "link", "set", "lo", "up"}));
    ASSERT_NO_FATAL_FAILURE(
        InUpstream({"/usr/sbin/ip", "addr", "add", std::string(kUpstream) + "/32", "dev", "lo"}));
    ASSERT_NO_FATAL_FAILURE(Must({"/usr/sbin/ip", "route", "add", kUpstream, "via", "10.77.1.1"}));
    dir_ = testing::MakeTempDir("ombrix-netchange");
    cert_ = testing::TestCa::Get().Issue({"dns.test"}, {kUpstream});
    ASSERT_NO_FATAL_FAILURE(StartUpstream());
  }

  void TearDown() override {
    server_.Stop();
    goquic_.Stop();
    for (int fd : goquic_stdin_)
      if (fd >= 0) ::close(fd);
    unbound_.Stop();
    if (upstream_ns_fd_ >= 0) ::close(upstream_ns_fd_);
    // The links go with the namespaces; the interfaces of ours are removed now all the same, for
    // the next test in this process.
    for (const char* link : {"nc1", "nc2"}) testing::RunProgram({"/usr/sbin/ip", "link", "del", link});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void InUpstream(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=" + ns_, "--"});
    Must(argv);
  }

  void StartUpstream() {
    const std::string conf = dir_ + "/unbound.conf";
    const std::string u = kUpstream;
    testing::WriteFile(conf,
                       "server:\n  verbosity: 0\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir_ +
                           "\"\n  pidfile: \"\"\n  use-syslog: no\n  do-daemonize: no\n  num-threads: 1\n"
                           "  do-ip6: no\n  interface: " +
                           u + "@53\n  interface: " + u + "@853\n  interface: " + u +
                           "@443\n  tls-port: 853\n  https-port: 443\n  http-endpoint: \"/dns-query\"\n"
                           "  tls-service-key: \"" +
                           cert_.key + "\"\n  tls-service-pem: \"" + cert_.cert +
                           "\"\n  incoming-num-tcp: 256\n  access-control: 10.0.0.0/8 allow\n"
                           "  module-config: \"iterator\"\n  root-hints: \"\"\n  local-zone: \".\" static\n"
                           "  local-data: \"a.test. 3600 IN A 192.0.2.1\"\n"
                           "remote-control:\n  control-enable: no\n");
    ASSERT_TRUE(
        unbound_.Start({"/usr/bin/nsenter", "--net=" + ns_, "--", "/usr/sbin/unbound", "-d", "-c", conf},
                       dir_ + "/unbound.log"));
    if (std::string(GetParam().transport) == "quic") {
      // It runs until its standard input ends: a pipe that ends with the test.
      ASSERT_EQ(::pipe2(goquic_stdin_, O_CLOEXEC), 0);
      const std::string in =
          "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(goquic_stdin_[0]);
      ASSERT_TRUE(goquic_.Start(
          {"/usr/bin/nsenter", "--net=" + ns_, "--", "/bin/sh", "-c", "exec \"$0\" \"$@\" <" + in,
           testing::GoQuicServer::Program(), "-cert=" + cert_.cert, "-key=" + cert_.key,
           "-upstream=" + u + ":53", "-doq=" + u + ":8853", "-h3=" + u + ":8443", "-tls=" + u + ":8444"},
          dir_ + "/goquic.log"));
    }
  }

  std::string UpstreamURL() const {
    const std::string t = GetParam().transport;
    if (t == "https") return std::string("https://") + kUpstream + ":443/dns-query";
    // Unbound holds UDP 853 beside its DNS over TLS.
    if (t == "quic") return std::string("quic://") + kUpstream + ":8853";
    return t + "://" + kUpstream + ":853";
  }

  // Starts the server and waits until answers come through the upstream.
  void StartServer() {
    port_ = testing::FreeLoopbackPort();
    const uint16_t control = testing::FreeLoopbackPort();
    log_ = dir_ + "/server.log";
    ::setenv("SSL_CERT_FILE", testing::TestCa::Get().CaFile().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ASSERT_TRUE(server_.Start({Program(), "start", "--policy-file", dir_ + "/policies.json", "--control-port",
                               std::to_string(control), "--mode", "normal", "-l",
                               "127.0.0.1:" + std::to_string(port_), "-u", UpstreamURL()},
                              log_));
    ASSERT_TRUE(server_.WaitReady([&] { return testing::AnswersUdp(port_, milliseconds(500)); },
                                  std::chrono::seconds(30)))
        << testing::ReadFile(log_) << testing::ReadFile(dir_ + "/goquic.log");
  }

  // Makes the change; returns when the new path is usable.
  void ApplyChange() {
    const auto gap = milliseconds(300);  // as long as a machine takes to join a network
    switch (GetParam().change) {
      case Change::kRenumber:
        Must({"/usr/sbin/ip", "addr", "del", "10.77.1.2/24", "dev", "nc1"});
        std::this_thread::sleep_for(gap);
        Must({"/usr/sbin/ip", "addr", "add", "10.77.1.3/24", "dev", "nc1"});
        Must({"/usr/sbin/ip", "route", "replace", kUpstream, "via", "10.77.1.1"});
        break;
      case Change::kLinkFlap:
        Must({"/usr/sbin/ip", "link", "set", "nc1", "down"});
        std::this_thread::sleep_for(milliseconds(1000));
        Must({"/usr/sbin/ip", "link", "set", "nc1", "up"});
        Must({"/usr/sbin/ip", "route", "replace", kUpstream, "via", "10.77.1.1"});
        break;
      case Change::kReroute:
        // Path 1 dies at the far end; the route moves to path 2 a moment later.
        InUpstream({"/usr/sbin/ip", "link", "set", "nu1", "down"});
        std::this_thread::sleep_for(gap);
        Must({"/usr/sbin/ip", "route", "replace", kUpstream, "via", "10.77.2.1"});
        break;
    }
  }

  static inline bool entered = false;
  int upstream_ns_fd_ = -1;
  std::string ns_;
  std::string dir_;
  std::string log_;
  testing::CertFiles cert_;
  testing::Daemon unbound_, goquic_, server_;
  int goquic_stdin_[2] = {-1, -1};
  uint16_t port_ = 0;
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

TEST_P(NetworkChangeTest, AnswersResumeWithinOneSecondOfTheNewPath) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  QueryStream stream(port_);
  stream.Start();
  std::this_thread::sleep_for(milliseconds(1500));  // connections pooled and shared by now
  const auto change_start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(ApplyChange());
  const auto usable = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stream.StopSending();
  stream.Stop();

  int before = 0, failed_before = 0, after = 0, failed_after = 0, late_after = 0;
  Clock::duration worst{0};
  std::optional<Clock::time_point> first_good;
  for (const auto& o : stream.Outcomes()) {
    const bool good = o.rcode >= 0 && o.rcode != 2;
    if (o.sent < usable) {
      if (o.done < change_start) continue;  // answered before anything happened
      ++before;
      if (!good) ++failed_before;
      continue;
    }
    ++after;
    if (!good) ++failed_after;
    const auto wait = o.done - o.sent;
    worst = std::max(worst, wait);
    if (good && wait > milliseconds(1000)) ++late_after;
    if (good && (!first_good || o.done < *first_good)) first_good = o.done;
  }
  const double resume = first_good ? Ms(*first_good - usable) : -1;
  // The figures, for the record of before and after.
  std::printf(
      "FIGURES %s: in flight or sent during the change %d (failed %d); sent after %d (failed %d, "
      "answered after more than 1 s %d); first answer %.0f ms after the new path; worst wait %.0f ms\n",
      GetParam().name, before, failed_before, after, failed_after, late_after, resume, Ms(worst));
  EXPECT_GT(after, 100);
  // DoT sends its queries over a few pipelined connections: when the far end dies before the route
  // moves, a connection opened in between is given up only at its time limit, and the queries that
  // waited for it fail then, even some sent just after the new path became usable. Bounded here,
  // not yet zero as for the others.
  const int allowed = std::string_view(GetParam().name) == "DoTReroute" ? 10 : 0;
  EXPECT_LE(failed_after, allowed);
  EXPECT_LE(late_after, allowed);
  EXPECT_GE(resume, 0);
  EXPECT_LE(resume, 1000);
  if (!OtherProgram() && GetParam().change != Change::kReroute) {
    // The server saw the change itself and said so (a route change at the far end shows here as
    // the link's carrier going, then the route).
    EXPECT_NE(testing::ReadFile(log_).find("Network changed:"), std::string::npos) << testing::ReadFile(log_);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, NetworkChangeTest,
                         ::testing::Values(Case{"DoTRenumber", "tls", Change::kRenumber},
                                           Case{"DoTLinkFlap", "tls", Change::kLinkFlap},
                                           Case{"DoTReroute", "tls", Change::kReroute},
                                           Case{"DoH2Renumber", "https", Change::kRenumber},
                                           Case{"DoH2LinkFlap", "https", Change::kLinkFlap},
                                           Case{"DoH2Reroute", "https", Change::kReroute},
                                           Case{"DoQRenumber", "quic", Change::kRenumber},
                                           Case{"DoQLinkFlap", "quic", Change::kLinkFlap},
                                           Case{"DoQReroute", "quic", Change::kReroute}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrix
