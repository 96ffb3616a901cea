// The built ombrix-dns and its control plane, end to end: the configuration file, the PID and log
// files, the signals, the log level from the environment, the stop command, the control API
// driven with curl while dig watches resolution change, and the policy file kept from other users.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "dns/server_test_util.h"
#include "e2e/server_fixture.h"
#include "support/eventually.h"

namespace ombrix::e2e {
namespace {

using testing::ServerProcess;

class ControlE2E : public ServerE2E {
 protected:
  std::string PidFile() const { return dir_ + "/ombrix-dns/ombrix-dns.pid"; }
  // curl POSTing a JSON body, as every client of the API must.
  std::string PostJson(const std::string& path, const std::string& body,
                       std::vector<std::string> options = {}) {
    options.insert(options.end(), {"-X", "POST", "-H", "Content-Type: application/json", "-d", body});
    return Curl(path, options);
  }
  // The reply's status code alone.
  std::string StatusOf(const std::string& path, std::vector<std::string> options = {}) {
    options.insert(options.end(), {"-o", "/dev/null", "-w", "%{http_code}"});
    return Curl(path, options);
  }
  // The built program, ended by `timeout` if it runs for over a minute: a command that hangs fails
  // the test (status 124) instead of holding it.
  std::string RunBounded(std::vector<std::string> args, int* status) {
    args.insert(args.begin(), {"timeout", "60", std::string(OMBRIX_BIN_DIR) + "/ombrix-dns"});
    return testing::RunTool(args, status, Env());
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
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
  // time="15:04:05" level=info msg="[DNS] resolve a.test A from udp://127.0.0.1:<port>"
  bool short_line = false;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    if (l.find("msg=\"[DNS] resolve a.test A from udp://127.0.0.1:") == std::string::npos) continue;
    short_line =
        l.size() > 37 && l.starts_with("time=\"") && l.substr(14, 24) == "\" level=info msg=\"[DNS] " &&
        std::isdigit(static_cast<unsigned char>(l[6])) && l[8] == ':' && l[11] == ':' && l.ends_with("\"");
    if (!short_line) break;
  }
  EXPECT_TRUE(short_line) << text;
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
  // The query is in flight once the silent upstream holds it.
  ASSERT_TRUE(testing::Eventually([&] { return silent.available() > 0; }, std::chrono::seconds(10)));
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

// The whole session of the README: dig, a policy added with curl, the change in force at once
// (the cache emptied, fake addresses kept), the policy removed, and stop.
TEST_F(ControlE2E, PoliciesChangeResolutionAtOnce) {
  auto& srv = Start({"--daemon"});  // fake-ip, the default mode
  const std::string fake = Dig({"+short", "host1.example", "A"});
  ASSERT_TRUE(fake.starts_with("198.18.")) << fake;
  EXPECT_NE(Dig({"mx.test", "MX"}).find("mail.test."), std::string::npos);
  EXPECT_EQ(Dig({"+short", "txt.test", "TXT"}), "\"hello world\"\n");
  EXPECT_EQ(Dig({"+short", "txt.test", "TXT"}), "\"hello world\"\n");  // from the cache
  auto resolved = [&](const std::string& what) {
    size_t n = 0;
    for (const auto& l : srv.Lines())
      n += l.find("[DNS] resolve " + what + " from udp://") != std::string::npos;
    return n;
  };

  EXPECT_EQ(PostJson("/api/policy/add", R"({"domain":"mx.test","nameservers":["rcode://refused"]})"),
            "{\"domain\":\"+.mx.test\",\"status\":\"ok\"}\n");
  EXPECT_TRUE(srv.WaitForLine("DNS chain rebuilt: 1 policies loaded"));
  // Log lines leave in order: those of the queries above are all out once the rebuild's is.
  EXPECT_EQ(resolved("txt.test TXT"), 1u);
  EXPECT_NE(Dig({"mx.test", "MX"}).find("status: REFUSED"), std::string::npos);
  EXPECT_NE(Dig({"www.mx.test", "MX"}).find("status: REFUSED"), std::string::npos);
  EXPECT_EQ(Dig({"+short", "host1.example", "A"}), fake);              // the same fake address
  EXPECT_EQ(Dig({"+short", "txt.test", "TXT"}), "\"hello world\"\n");  // the new resolver's cache is empty

  EXPECT_EQ(Curl("/api/policy/list"), "[{\"domain\":\"+.mx.test\",\"nameservers\":[\"rcode://refused\"]}]\n");
  EXPECT_EQ(Curl("/api/status"),
            "{\"pid\":" + std::to_string(srv.Pid()) + ",\"policies\":1,\"status\":\"running\"}\n");
  // The policy file holds it for the next start.
  EXPECT_NE(Slurp(dir_ + "/policies.json").find("\"+.mx.test\""), std::string::npos);

  EXPECT_EQ(PostJson("/api/policy/remove", R"({"domain":"mx.test"})"), "{\"status\":\"ok\"}\n");
  EXPECT_TRUE(srv.WaitForLine("DNS chain rebuilt: 0 policies loaded"));
  EXPECT_EQ(resolved("txt.test TXT"), 2u);  // asked again after the first rebuild
  EXPECT_NE(Dig({"mx.test", "MX"}).find("mail.test."), std::string::npos);

  int status = -1;
  EXPECT_EQ(Run({"stop", "--control-port", std::to_string(control_port_)}, &status),
            "{\"status\":\"shutting down\"}\n\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(srv.Wait(), 0);
  EXPECT_TRUE(srv.WaitForLine("Shutdown requested via API..."));
  EXPECT_FALSE(std::filesystem::exists(PidFile()));
}

// The policy command and the control API are equivalent while the server runs: a change that the
// command writes to the policy file is noticed and applied with one rebuild, and status and list
// show it; the API's own changes, which rewrite the same file, are not rebuilt a second time.
TEST_F(ControlE2E, PolicyCommandChangesApplyAtOnce) {
  auto& srv = Start({"--mode", "normal"});
  const std::string file = dir_ + "/policies.json";
  auto policy = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--policy-file", file, "policy"});
    int status = -1;
    std::string out = Run(args, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (const auto& l : srv.Lines()) n += l.find(needle) != std::string::npos;
    return n;
  };
  EXPECT_NE(Dig({"mx.test", "MX"}).find("mail.test."), std::string::npos);

  // Rebuilds are counted: the lines of earlier ones have the same words.
  auto rebuilt = [&](size_t n) {
    return testing::Eventually([&] { return count("DNS chain rebuilt: ") >= n; }, std::chrono::seconds(20));
  };
  EXPECT_EQ(policy({"add", "mx.test", "rcode://refused"}), "Added policy: mx.test -> rcode://refused\n");
  ASSERT_TRUE(rebuilt(1));
  EXPECT_EQ(count("DNS chain rebuilt: 1 policies loaded"), 1u);
  EXPECT_EQ(count("Policy file changed: " + file), 1u);
  EXPECT_NE(Dig({"mx.test", "MX"}).find("status: REFUSED"), std::string::npos);
  EXPECT_EQ(Curl("/api/policy/list"), "[{\"domain\":\"+.mx.test\",\"nameservers\":[\"rcode://refused\"]}]\n");
  EXPECT_EQ(Curl("/api/status"),
            "{\"pid\":" + std::to_string(srv.Pid()) + ",\"policies\":1,\"status\":\"running\"}\n");

  EXPECT_EQ(PostJson("/api/policy/add", R"({"domain":"a.test","nameservers":["rcode://refused"]})"),
            "{\"domain\":\"+.a.test\",\"status\":\"ok\"}\n");
  EXPECT_TRUE(srv.WaitForLine("DNS chain rebuilt: 2 policies loaded"));
  // The watch handles changes in order: once the command's next change is applied, a rebuild for
  // the API's write would have shown.
  EXPECT_EQ(policy({"rm", "mx.test"}), "Removed policy: mx.test\n");
  ASSERT_TRUE(rebuilt(3));
  EXPECT_EQ(count("DNS chain rebuilt: 1 policies loaded"), 2u);
  EXPECT_EQ(count("Policy file changed: "), 2u);
  EXPECT_EQ(count("DNS chain rebuilt: "), 3u);
  EXPECT_NE(Dig({"mx.test", "MX"}).find("mail.test."), std::string::npos);
  EXPECT_NE(Dig({"a.test", "A"}).find("status: REFUSED"), std::string::npos);
  EXPECT_EQ(Curl("/api/policy/list"), "[{\"domain\":\"+.a.test\",\"nameservers\":[\"rcode://refused\"]}]\n");
  EXPECT_EQ(StopWithSignal(), 0);
}

// What the API is asked to add is checked as the policy command checks it: an entry that a start
// would leave out is refused with the same words.
TEST_F(ControlE2E, EntriesThatWouldNotWorkAreRefused) {
  Start({"--mode", "normal"});
  const std::string add = "/api/policy/add";
  EXPECT_EQ(PostJson(add, R"({"domain":"y.test","nameservers":["garbage://x"]})", {"-w", "%{http_code}"}),
            "invalid nameserver \"garbage://x\" in policy for +.y.test: nameserver[0] unsupported scheme: "
            "garbage\nsupported schemes: udp, tcp, tls, https, http, quic and rcode\n400");
  EXPECT_EQ(
      PostJson(add, R"({"domain":"h*.lab.test","nameservers":["rcode://refused"]})", {"-w", "%{http_code}"}),
      "invalid domain \"+.h*.lab.test\": a \"*\" must be a whole label\n\"*\" stands for exactly one whole "
      "label (*.example.com); \"+.example.com\" covers example.com and every name under it\n400");
  EXPECT_EQ(Curl("/api/policy/list"), "[]\n");
  EXPECT_EQ(StopWithSignal(), 0);
}

TEST_F(ControlE2E, StopFallsBackToThePidFile) {
  int status = -1;
  const std::string unused = std::to_string(testing::FreeLoopbackPort());
  EXPECT_EQ(Run({"stop", "--control-port", unused}, &status),
            "No running instance found (PID file: " + PidFile() + ")\n");
  EXPECT_EQ(status, 1);

  auto& srv = Start({"--mode", "normal", "--daemon"});
  // No server on that port: the PID file names this ombrix-dns, which gets SIGTERM.
  EXPECT_EQ(Run({"stop", "--control-port", unused}, &status),
            "Stopped process " + std::to_string(srv.Pid()) + "\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(srv.Wait(), 0);
  EXPECT_TRUE(srv.WaitForLine("Shutting down..."));
  EXPECT_FALSE(std::filesystem::exists(PidFile()));
}

TEST_F(ControlE2E, ControlPortInUse) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t taken_port = taken.local_endpoint().port();
  auto& srv = Start({"--mode", "normal", "--control-port", std::to_string(taken_port)});
  EXPECT_TRUE(srv.WaitForLine("Control API error: listen tcp 127.0.0.1:" + std::to_string(taken_port) +
                              ": bind: address already in use"));
  EXPECT_NE(Dig({"a.test"}).find("192.0.2.1"), std::string::npos);  // DNS is served all the same
  EXPECT_EQ(StopWithSignal(SIGINT), 0);
}

// Bad requests get their answers, and none of them changes anything.
TEST_F(ControlE2E, BadRequests) {
  Start({"--mode", "normal"});
  const std::string add = "/api/policy/add";
  const std::string evil = R"({"domain":"a.test","nameservers":["rcode://refused"]})";
  const std::string json = "Content-Type: application/json";
  EXPECT_EQ(PostJson(add, "{not json").rfind("invalid JSON: ", 0), 0u);
  EXPECT_EQ(StatusOf(add, {"-X", "POST", "-H", json, "-d", "{not json"}), "400");
  EXPECT_EQ(StatusOf(add, {"-X", "GET"}), "405");
  EXPECT_EQ(StatusOf("/api/nothing"), "404");
  const std::string big = dir_ + "/big.json";
  std::ofstream(big) << std::string(100 * 1024, ' ');
  EXPECT_EQ(StatusOf(add, {"-X", "POST", "-H", json, "--data-binary", "@" + big}), "413");
  // What a web page could make the browser send.
  EXPECT_EQ(StatusOf(add, {"-X", "POST", "-H", json, "-d", evil, "-H", "Origin: http://evil.example"}),
            "403");
  EXPECT_EQ(StatusOf(add, {"-X", "POST", "-H", json, "-d", evil, "-H", "Sec-Fetch-Site: cross-site"}), "403");
  EXPECT_EQ(StatusOf(add, {"-X", "POST", "-H", json, "-d", evil, "-H",
                           "Host: rebound.evil.example:" + std::to_string(control_port_)}),
            "403");
  EXPECT_EQ(Curl("/api/policy/list"), "[]\n");
  EXPECT_NE(Dig({"a.test"}).find("192.0.2.1"), std::string::npos);
  EXPECT_EQ(StopWithSignal(), 0);
}

// What a page can make a browser send without a preflight is refused: a GET of /api/stop (an <img>),
// a form or plain text posted anywhere, and a JSON value with something after it.
TEST_F(ControlE2E, OnlyJsonPostsAct) {
  auto& srv = Start({"--mode", "normal"});
  const std::string entry = R"({"domain":"a.test","nameservers":["rcode://refused"]})";
  EXPECT_EQ(Curl("/api/stop", {"-i"}).find("HTTP/1.1 405 Method Not Allowed\r\n"), 0u);
  EXPECT_NE(Curl("/api/stop", {"-i"}).find("\r\nAllow: POST\r\n"), std::string::npos);
  EXPECT_EQ(Curl("/api/stop"), "POST required\n");
  EXPECT_EQ(StatusOf("/api/stop", {"-X", "POST"}), "415");
  EXPECT_EQ(StatusOf("/api/stop", {"-X", "POST", "-H", "Content-Type: text/plain", "-d", "{}"}), "415");
  EXPECT_EQ(Curl("/api/policy/add", {"-X", "POST", "-d", entry}),  // curl's default: a form
            "Content-Type must be application/json\n");
  EXPECT_EQ(StatusOf("/api/policy/remove",
                     {"-X", "POST", "-H", "Content-Type: text/plain", "-d", R"({"domain":"a.test"})"}),
            "415");
  EXPECT_EQ(PostJson("/api/policy/add", entry + " trailing").rfind("invalid JSON: ", 0), 0u);
  EXPECT_EQ(
      StatusOf("/api/policy/add", {"-X", "POST", "-H", "Content-Type: application/json", "-d", entry + "{}"}),
      "400");
  // Nothing of that acted: still running, nothing stored, nothing rebuilt.
  EXPECT_EQ(Curl("/api/status"),
            "{\"pid\":" + std::to_string(srv.Pid()) + ",\"policies\":0,\"status\":\"running\"}\n");
  EXPECT_NE(Dig({"a.test"}).find("192.0.2.1"), std::string::npos);
  EXPECT_EQ(StatusOf("/api/policy/add", {"-X", "POST", "-H", "Content-Type: application/json; charset=utf-8",
                                         "-d", entry + "\n"}),
            "200");
  EXPECT_EQ(StopWithSignal(), 0);
  for (const auto& l : srv.Lines()) EXPECT_EQ(l.find("Shutdown requested via API"), std::string::npos) << l;
}

// The policy file holds upstream passwords: the server keeps it, its folder and its lock to their
// owner, and the API shows the passwords as "xxxxx". Anyone else who could open the lock file
// could hold it: a change then gives up with 503, and status, list and stop answer meanwhile.
TEST_F(ControlE2E, PolicyFileKeptFromOthers) {
  const std::string folder = dir_ + "/fresh";
  const std::string file = folder + "/policies.json";
  auto& srv = Start({"--mode", "normal", "--policy-file", file});
  EXPECT_EQ(Mode(folder), 0700u);
  const std::string secret_ns = "https://user:s3cret@127.0.0.1:1/dns-query";
  EXPECT_EQ(PostJson("/api/policy/add", R"({"domain":"a.test","nameservers":[")" + secret_ns + R"("]})"),
            "{\"domain\":\"+.a.test\",\"status\":\"ok\"}\n");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(file + ".lock"), 0600u);
  EXPECT_NE(Slurp(file).find(secret_ns), std::string::npos);  // stored as given, for the owner
  const std::string list =
      "[{\"domain\":\"+.a.test\",\"nameservers\":[\"https://user:xxxxx@127.0.0.1:1/dns-query\"]}]\n";
  EXPECT_EQ(Curl("/api/policy/list"), list);

  // This test process takes the lock through a read-only descriptor, as another user could have.
  struct HeldLock {
    int fd;
    ~HeldLock() {
      if (fd >= 0) ::close(fd);
    }
  } held{::open((file + ".lock").c_str(), O_RDONLY)};
  ASSERT_GE(held.fd, 0);
  ASSERT_EQ(::flock(held.fd, LOCK_EX), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto add = std::async(std::launch::async, [&] {
    return Curl("/api/policy/add",
                {"-X", "POST", "-H", "Content-Type: application/json", "-d",
                 R"({"domain":"b.test","nameservers":["1.1.1.1"]})", "-w", " %{http_code}"});
  });
  const std::string status =
      "{\"pid\":" + std::to_string(srv.Pid()) + ",\"policies\":1,\"status\":\"running\"}\n";
  // From a second on the add surely waits for the lock; these must be answered before it gives up.
  bool answered_while_waiting = false;
  while (!answered_while_waiting &&
         add.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout) {
    ASSERT_EQ(Curl("/api/status"), status);
    ASSERT_EQ(Curl("/api/policy/list"), list);
    answered_while_waiting = std::chrono::steady_clock::now() - t0 > std::chrono::seconds(1) &&
                             add.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  }
  EXPECT_TRUE(answered_while_waiting);
  // So does a stop: the server waits for the add's answer, then ends.
  int stop_status = -1;
  EXPECT_EQ(Run({"stop", "--control-port", std::to_string(control_port_)}, &stop_status),
            "{\"status\":\"shutting down\"}\n\n");
  EXPECT_EQ(stop_status, 0);
  EXPECT_EQ(add.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the stop was answered before the add gave up";
  EXPECT_EQ(add.get(), "lock " + file + ".lock: held by another process\n 503");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(srv.Wait(), 0);
  EXPECT_TRUE(srv.WaitForLine("Shutdown requested via API..."));
  EXPECT_EQ(Slurp(file).find("b.test"), std::string::npos);
}

// The policy command alike: the folder and files it makes are the owner's, passwords are printed as
// "xxxxx", and a lock held elsewhere fails the change after a while instead of hanging it.
TEST_F(ControlE2E, PolicyCommandKeepsSecrets) {
  int status = -1;
  EXPECT_EQ(
      Run({"policy", "add", "example.com", "https://user:s3cret@dns.example/dns-query", "1.1.1.1"}, &status),
      "Added policy: example.com -> https://user:xxxxx@dns.example/dns-query, 1.1.1.1\n");
  EXPECT_EQ(status, 0);
  const std::string folder = dir_ + "/ombrix-dns";  // the default place, under XDG_CONFIG_HOME
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder + "/policy.json"), 0600u);
  EXPECT_EQ(Mode(folder + "/policy.json.lock"), 0600u);
  EXPECT_NE(Slurp(folder + "/policy.json").find("https://user:s3cret@dns.example/dns-query"),
            std::string::npos);
  EXPECT_EQ(Run({"policy", "list"}, &status),
            "+.example.com                  https://user:xxxxx@dns.example/dns-query, 1.1.1.1\n");
  EXPECT_EQ(status, 0);

  const int fd = ::open((folder + "/policy.json.lock").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(RunBounded({"policy", "rm", "example.com"}, &status),
            "Error: lock " + folder + "/policy.json.lock: held by another process\n");
  EXPECT_EQ(status, 1);
  ::close(fd);
  EXPECT_EQ(Run({"policy", "rm", "example.com"}, &status), "Removed policy: example.com\n");
}

// stop counts only this server's own answer, and gives up on a silent port: otherwise it falls back
// to the PID file, as when nothing listens.
TEST_F(ControlE2E, StopNeedsTheServersOwnAnswer) {
  const std::string no_instance = "No running instance found (PID file: " + PidFile() + ")\n";
  asio::io_context io;
  {
    // Accepts (the system does, into the backlog) and never answers.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    int status = -1;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RunBounded({"stop", "--control-port", std::to_string(silent.local_endpoint().port())}, &status),
              no_instance);
    EXPECT_EQ(status, 1);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::seconds(20));
  }

  // Another program's HTTP answers.
  const std::string ours = "{\"status\":\"shutting down\"}\n";
  const std::vector<std::string> foreign = {
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"status\":\"ok\"}\n",
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n" +
          ours,
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 27\r\n\r\n" + ours,
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + ours + "and more",  // to the end
      "SSH-2.0-OpenSSH_9.2\r\n",
  };
  auto answer_once = [](asio::ip::tcp::acceptor& acceptor, const std::string& reply) {
    asio::ip::tcp::socket s = acceptor.accept();
    asio::streambuf request;
    std::error_code ec;
    asio::read_until(s, request, "\r\n\r\n", ec);
    asio::write(s, asio::buffer(reply), ec);
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  };
  for (const auto& reply : foreign) {
    asio::ip::tcp::acceptor other(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread answer([&] { answer_once(other, reply); });
    int status = -1;
    EXPECT_EQ(RunBounded({"stop", "--control-port", std::to_string(other.local_endpoint().port())}, &status),
              no_instance)
        << reply;
    EXPECT_EQ(status, 1) << reply;
    answer.join();
  }

  // With a server running, its PID file is the way: it gets its signal, whatever holds the port.
  auto& srv = Start({"--mode", "normal", "--daemon"});
  asio::ip::tcp::acceptor other(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread answer([&] { answer_once(other, foreign[0]); });
  int status = -1;
  EXPECT_EQ(Run({"stop", "--control-port", std::to_string(other.local_endpoint().port())}, &status),
            "Stopped process " + std::to_string(srv.Pid()) + "\n");
  EXPECT_EQ(status, 0);
  answer.join();
  const bool stopping = srv.WaitForLine("Shutting down...");
  EXPECT_TRUE(stopping);
  if (stopping) {
    EXPECT_EQ(srv.Wait(), 0);
  }  // otherwise the fixture ends it
}

}  // namespace
}  // namespace ombrix::e2e
