// The built ombrix-dns and its control plane, end to end: the configuration file, the PID and log
// files, the signals, the log level from the environment, the stop command, and the control API
// driven with curl while dig watches resolution change.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "dns/server_test_util.h"
#include "e2e/server_fixture.h"

namespace ombrix::e2e {
namespace {

using testing::ServerProcess;

class ControlE2E : public ServerE2E {
 protected:
  std::string PidFile() const { return dir_ + "/ombrix-dns/ombrix-dns.pid"; }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(ControlE2E, ConfigurationFile) {
  const std::string file = dir_ + "/config.yaml";
  // Only -l and -u override a file: these flags are ignored.
  auto& srv = StartWith([&](uint16_t port) {
    std::ofstream(file) << "listen: 127.0.0.1:" << port << "\n"
                        << "enhanced-mode: fake-ip\n"
                           "fake-ip-range: 10.20.0.1/16\n"
                           "fake-ip-filter: ['+.test']\n"
                           "fake-ip-ttl: 9\n"
                           "nameserver: [udp://"
                        << knot->Addr() << "]\n"
                        << "fallback: [tcp://" << knot->Addr() << "]\n"
                        << "nameserver-policy:\n  '+.refused.example': rcode://refused\n";
    return std::vector<std::string>{"-c",         file, "--mode", "normal", "--fakeip-range",
                                    "1.2.3.4/32", "-l", ":53"};
  });
  EXPECT_TRUE(srv.WaitForLine("  policies: 1 (persistent: 0)"));
  EXPECT_EQ(Report(), (std::vector<std::string>{
                          "ombrix-dns 1.0.0 started on 127.0.0.1:" + std::to_string(port_),
                          "  enhanced-mode: fake-ip",
                          "  fake-ip-range: 10.20.0.1/16",
                          "  nameservers: 1",
                          "  fallback: 1",
                          "  policies: 1 (persistent: 0)",
                      }));
  // Names in the filter are resolved for real, others get an address from the file's range.
  EXPECT_NE(Dig({"a.test", "A"}).find("\t3600\tIN\tA\t192.0.2.1"), std::string::npos);
  const std::string fake = Dig({"host.example", "A"});
  EXPECT_NE(fake.find("host.example.\t\t9\tIN\tA\t10.20."), std::string::npos) << fake;
  EXPECT_NE(Dig({"x.refused.example", "MX"}).find("status: REFUSED"), std::string::npos);
  EXPECT_EQ(StopWithSignal(), 0);
}

// --daemon writes the PID file and removes it at the end; --log-file appends short-timestamp lines.
TEST_F(ControlE2E, PidAndLogFiles) {
  const std::string log = dir_ + "/logs/dns.log";
  for (int run = 0; run < 2; ++run) {
    auto& srv = Start({"--mode", "normal", "--daemon", "--log-file", log});
    EXPECT_TRUE(srv.WaitForLine("PID file: " + PidFile()));
    EXPECT_EQ(Slurp(PidFile()), std::to_string(srv.Pid()));
    EXPECT_NE(Dig({"a.test"}).find("192.0.2.1"), std::string::npos);
    EXPECT_TRUE(srv.WaitForLine("[DNS] resolve a.test A from udp://"));
    EXPECT_EQ(StopWithSignal(SIGINT), 0);
    EXPECT_FALSE(std::filesystem::exists(PidFile()));
  }
  // Both runs' lines, appended; the console texts (the report) never reach the file.
  const std::string text = Slurp(log);
  EXPECT_EQ(Count(text, "msg=\"DNS server(UDP) listening at: 127.0.0.1:"), 2u) << text;
  EXPECT_TRUE(
      std::regex_search(text, std::regex("^time=\"\\d\\d:\\d\\d:\\d\\d\" level=info msg=\"\\[DNS\\] resolve "
                                         "a.test A from udp://127.0.0.1:\\d+\"$",
                                         std::regex::multiline)))
      << text;
  EXPECT_EQ(text.find("started on"), std::string::npos);
}

TEST_F(ControlE2E, HangupIsAnOrderlyShutdown) {
  Start({"--mode", "normal", "--daemon"});
  EXPECT_EQ(StopWithSignal(SIGHUP), 0);
  EXPECT_FALSE(std::filesystem::exists(PidFile()));
}

// The first interrupt starts the orderly shutdown, which waits for a query to a silent upstream;
// the second ends the process at once.
TEST_F(ControlE2E, SecondInterruptEndsAtOnce) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto& srv = StartWith([&](uint16_t port) {
    return std::vector<std::string>{
        "-l",      "127.0.0.1:" + std::to_string(port), "-u", "udp://" + silent_addr, "--mode", "normal",
        "--daemon"};
  });
  testing::UdpClient client(port_);
  client.SendRaw(testing::PackOrDie(testing::MakeQuery("hang.example.", dnsmsg::kTypeA)));
  ASSERT_TRUE(srv.WaitForLine("[DNS] resolve hang.example A from udp://"));
  srv.Signal(SIGINT);
  ASSERT_TRUE(srv.WaitForLine("Shutting down..."));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  srv.Signal(SIGINT);
  EXPECT_EQ(srv.Wait(), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(std::filesystem::exists(PidFile()));
}

TEST_F(ControlE2E, LogLevelFromTheEnvironment) {
  auto& debug = Start({"--mode", "normal"}, {"OMBRIX_LOG_LEVEL=DEBUG"});
  EXPECT_NE(Dig({"a.test"}).find("192.0.2.1"), std::string::npos);
  EXPECT_TRUE(debug.WaitForLine("level=debug msg=\"[DNS] a.test --> "));
  EXPECT_EQ(StopWithSignal(), 0);

  auto& bad = Start({"--mode", "normal"}, {"OMBRIX_LOG_LEVEL=verbose"});
  EXPECT_TRUE(bad.WaitForLine("Warning: OMBRIX_LOG_LEVEL: invalid log-level \"verbose\", using info"));
  EXPECT_EQ(StopWithSignal(), 0);

  // Above info: not even the listening lines.
  ServerProcess quiet({"start", "-l", "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()), "-u",
                       "udp://" + knot->Addr(), "--mode", "normal", "--policy-file", dir_ + "/p.json",
                       "--control-port", std::to_string(testing::FreeLoopbackPort())},
                      Env({"OMBRIX_LOG_LEVEL=warning"}));
  ASSERT_TRUE(quiet.WaitForLine("  policies: 0 (persistent: 0)"));
  quiet.Signal(SIGTERM);
  EXPECT_EQ(quiet.Wait(), 0);
  for (const auto& l : quiet.AllLines()) EXPECT_EQ(l.find("level=info"), std::string::npos) << l;
}

TEST_F(ControlE2E, StoredRcodePolicyWithAnUnknownNameIsSkippedWithAWarning) {
  std::ofstream(dir_ + "/policies.json")
      << R"([{"domain":"+.x.test","nameservers":["rcode://nxdomain"]},{"domain":"+.y.test","nameservers":["rcode://refused"]}])";
  auto& srv = Start({"--mode", "normal"});
  EXPECT_TRUE(srv.WaitForLine(
      "Warning: invalid nameserver \"rcode://nxdomain\" in policy for +.x.test: unsupported RCode type: "
      "nxdomain "
      "(valid names: success, format_error, server_failure, name_error, not_implemented, refused)"));
  EXPECT_TRUE(srv.WaitForLine("  policies: 1 (persistent: 2)"));
  EXPECT_NE(Dig({"a.x.test"}).find("status: NXDOMAIN"), std::string::npos);  // knotd answers: not in force
  EXPECT_NE(Dig({"a.y.test"}).find("status: REFUSED"), std::string::npos);
  EXPECT_EQ(StopWithSignal(), 0);
}

}  // namespace
}  // namespace ombrix::e2e
