// The control API over real loopback connections, spoken to by a raw HTTP client of the test's own:
// the five routes and their errors, the reply format, the browser refusals, the body and time
// limits, a policy file locked by someone else, failed saves and rebuilds, and the graceful stop.
#include "control/control_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "dns/server_test_util.h"
#include "platform/platform.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace ombrix::control {
namespace {

struct RawReply {
  int status = 0;
  std::string head;  // status line and fields, CRLF-separated
  std::string body;
  bool HasHeader(const std::string& line) const {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }
};

// One connection: writes `request` as it is and reads the reply to the end of the stream (the
// requests ask for Connection: close) or until `limit`.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : sock_(io_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    testing::SetRecvTimeout(sock_.native_handle(), std::chrono::seconds(15));
  }
  void Send(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }
  // Everything until the peer closes.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  static RawReply Parse(const std::string& raw) {
    RawReply r;
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.size() < 12) return r;
    r.head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    r.status = std::stoi(raw.substr(9, 3));
    return r;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
};

class ControlServerTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store_ = *policy::PolicyStore::NewPolicyStore(Path("policy.json"));
  }
  void StartServer(ControlOptions options = {}) {
    server_ = ControlServer::NewControlServer(
        store_,
        [this]() -> Error {
          ++rebuilds_;
          if (rebuild_delay_.count() > 0) std::this_thread::sleep_for(rebuild_delay_);
          rebuilds_done_ = rebuilds_.load();
          return rebuild_error_;
        },
        [this] { ++stops_; }, options);
    ASSERT_FALSE(server_->Start("127.0.0.1:0"));
    port_ = server_->Port();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // A POST says its body is JSON unless `extra_headers` give a Content-Type of their own.
  RawReply Request(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& extra_headers = "") {
    RawClient c(port_);
    std::string req =
        method + " " + path + " HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n" + extra_headers;
    if (method == "POST" && extra_headers.find("Content-Type:") == std::string::npos)
      req += "Content-Type: application/json\r\n";
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    c.Send(req + "\r\n" + body);
    return RawClient::Parse(c.ReadAll());
  }

  std::shared_ptr<policy::PolicyStore> store_;
  std::unique_ptr<ControlServer> server_;
  uint16_t port_ = 0;
  std::atomic<int> rebuilds_{0}, rebuilds_done_{0}, stops_{0};
  std::chrono::milliseconds rebuild_delay_{0};
  Error rebuild_error_;
};

TEST_F(ControlServerTest, RoutesAndReplies) {
  StartServer();
  const std::string add = R"({"Domain":"example.com","NAMESERVERS":["1.1.1.1","tls://a<b>&c"]} )";
  const struct {
    std::string method, path, body;
    int status;
    std::string reply;
    int rebuilds_after;
  } steps[] = {
      {"GET", "/api/policy/add", "", 405, "POST required\n", 0},
      {"PUT", "/api/policy/add", add, 405, "POST required\n", 0},
      {"POST", "/api/policy/add", add, 200, "{\"domain\":\"+.example.com\",\"status\":\"ok\"}\n", 1},
      {"POST", "/api/policy/add", add, 409, "domain \"+.example.com\" already exists\n", 1},
      {"POST", "/api/policy/add", R"({"domain":"example.com"})", 400, "nameservers is required\n", 1},
      {"POST", "/api/policy/add", R"({"nameservers":["1.1.1.1"]})", 400, "domain is required\n", 1},
      {"POST", "/api/policy/add", R"({"domain":"x","nameservers":[]})", 400, "nameservers is required\n", 1},
      {"POST", "/api/policy/add", R"({"domain":"<x>","nameservers":["9.9.9.9"]})", 200,
       "{\"domain\":\"+.\\u003cx\\u003e\",\"status\":\"ok\"}\n", 2},
      {"GET", "/api/policy/list", "", 200,
       "[{\"domain\":\"+.example.com\",\"nameservers\":[\"1.1.1.1\",\"tls://a\\u003cb\\u003e\\u0026c\"]},"
       "{\"domain\":\"+.\\u003cx\\u003e\",\"nameservers\":[\"9.9.9.9\"]}]\n",
       2},
      {"POST", "/api/status", "", 200,
       "{\"pid\":" + std::to_string(::getpid()) + ",\"policies\":2,\"status\":\"running\"}\n", 2},
      {"GET", "/api/policy/remove", "", 405, "POST required\n", 2},
      {"POST", "/api/policy/remove", R"({"domain":"example.com"})", 200, "{\"status\":\"ok\"}\n", 3},
      {"POST", "/api/policy/remove", R"({"domain":"example.com"})", 404, "domain not found\n", 3},
      {"POST", "/api/policy/remove", "{}", 404, "domain not found\n", 3},
      {"DELETE", "/api/policy/list?x=1", "", 200,
       "[{\"domain\":\"+.\\u003cx\\u003e\",\"nameservers\":[\"9.9.9.9\"]}]\n", 3},
      {"GET", "/api/unknown", "", 404, "404 page not found\n", 3},
      {"GET", "/api/status/", "", 404, "404 page not found\n", 3},
      {"GET", "/API/STATUS", "", 404, "404 page not found\n", 3},
  };
  for (const auto& s : steps) {
    const RawReply r = Request(s.method, s.path, s.body);
    const std::string label = s.method + " " + s.path + " " + s.body;
    EXPECT_EQ(r.status, s.status) << label;
    EXPECT_EQ(r.body, s.reply) << label;
    if (s.status == 200) {
      EXPECT_TRUE(r.HasHeader("Content-Type: application/json")) << r.head;
    } else {
      EXPECT_TRUE(r.HasHeader("Content-Type: text/plain; charset=utf-8")) << r.head;
      EXPECT_TRUE(r.HasHeader("X-Content-Type-Options: nosniff")) << r.head;
    }
    EXPECT_EQ(rebuilds_, s.rebuilds_after) << label;
  }
  EXPECT_EQ(stops_, 0);
  // The changes are in the file, as the next start will read them.
  EXPECT_EQ(policy::PolicyStore::NewPolicyStore(Path("policy.json")).value()->List(), store_->List());
}

// The server's check of an entry to add: refused with its text and notes, nothing stored or rebuilt.
TEST_F(ControlServerTest, EntriesThatWouldNotWorkAreRefused) {
  std::vector<policy::PolicyEntry> checked;
  StartServer({.check_entry = [&](const policy::PolicyEntry& e) -> Error {
    checked.push_back(e);
    if (e.name_servers.front().starts_with("garbage://"))
      return Error::WithNote(Error::New("invalid nameserver"), "supported schemes: udp");
    return {};
  }});
  const RawReply bad = Request("POST", "/api/policy/add", R"({"domain":"y.test","nameservers":["garbage://x"]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid nameserver\nsupported schemes: udp\n");
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_TRUE(store_->List().empty());
  const RawReply good = Request("POST", "/api/policy/add", R"({"domain":"y.test","nameservers":["1.1.1.1"]})");
  EXPECT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(rebuilds_, 1);
  // The check sees the entry as it would be stored.
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_EQ(checked[1], (policy::PolicyEntry{"+.y.test", {"1.1.1.1"}}));
}

TEST_F(ControlServerTest, InvalidJSON) {
  StartServer();
  for (const std::string path : {"/api/policy/add", "/api/policy/remove"}) {
    for (const std::string body : {"not json", "", "[]", R"({"domain":5})"}) {
      const RawReply r = Request("POST", path, body);
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_TRUE(r.body.starts_with("invalid JSON: ")) << r.body;
      EXPECT_TRUE(r.body.ends_with("\n")) << r.body;
    }
  }
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_TRUE(store_->List().empty());
}

TEST_F(ControlServerTest, StopRepliesThenCallsBack) {
  StartServer();
  for (int i = 0; i < 2; ++i) {
    const RawReply r = Request("POST", "/api/stop");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"shutting down\"}\n");
    EXPECT_TRUE(r.HasHeader("Content-Type: application/json")) << r.head;
  }
  EXPECT_EQ(stops_, 2);  // the start command takes the first; later ones find it stopping
}

// What a page can make a browser send without asking first: a GET (an <img>, a link), or a POST
// of a form or of plain text. The API takes only POSTs of JSON on the routes that act.
TEST_F(ControlServerTest, OnlyJsonPostsAct) {
  StartServer();
  const std::string entry = R"({"domain":"a.com","nameservers":["1.1.1.1"]})";
  for (const std::string path : {"/api/stop", "/api/policy/add", "/api/policy/remove"}) {
    for (const std::string method : {"GET", "HEAD", "PUT", "OPTIONS"}) {
      const RawReply r = Request(method, path);
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_TRUE(r.HasHeader("Allow: POST")) << method << " " << path << "\n" << r.head;
    }
    for (const std::string type : {"", "text/plain", "application/x-www-form-urlencoded",
                                   "multipart/form-data; boundary=x", "application/jsonx", "text/json"}) {
      RawClient c(port_);
      c.Send("POST " + path + " HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n" +
             (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
             "Content-Length: " + std::to_string(entry.size()) + "\r\n\r\n" + entry);
      const RawReply r = RawClient::Parse(c.ReadAll());
      EXPECT_EQ(r.status, 415) << path << " " << type;
      EXPECT_EQ(r.body, "Content-Type must be application/json\n") << path << " " << type;
    }
  }
  // Anything after the JSON object is refused, white space aside.
  for (const std::string trailing : {" x", "{}", R"({"domain":"b.com"})", "]", "\n\nnull"}) {
    const RawReply r = Request("POST", "/api/policy/add", entry + trailing);
    EXPECT_EQ(r.status, 400) << trailing;
    EXPECT_TRUE(r.body.starts_with("invalid JSON: ")) << r.body;
    EXPECT_EQ(Request("POST", "/api/policy/remove", R"({"domain":"a.com"})" + trailing).status, 400)
        << trailing;
  }
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_TRUE(store_->List().empty());
  // The media type is matched without regard to case, with parameters, and white space after the
  // object is no trailing data.
  EXPECT_EQ(Request("POST", "/api/policy/add", entry + " \r\n\t",
                    "Content-Type:  Application/JSON ; charset=utf-8\r\n")
                .status,
            200);
  EXPECT_EQ(Request("POST", "/api/stop", "", "Content-Type: application/json;charset=UTF-8\r\n").status, 200);
  EXPECT_EQ(stops_, 1);
}

// Passwords in stored nameservers do not leave through the API.
TEST_F(ControlServerTest, ListHidesPasswords) {
  ASSERT_FALSE(
      store_->Add({"+.a.com",
                   {"https://user:s3cret@dns.example/dns-query", "https://user:s3cret@dns.example:x/q",
                    "https://token@dns.example/q", "1.1.1.1"}}));
  StartServer();
  EXPECT_EQ(Request("GET", "/api/policy/list").body,
            "[{\"domain\":\"+.a.com\",\"nameservers\":[\"https://user:xxxxx@dns.example/dns-query\","
            "\"https://user:xxxxx@dns.example:x/q\",\"https://token@dns.example/q\",\"1.1.1.1\"]}]\n");
}

// Linux grants an exclusive flock through a read-only descriptor: anyone who can read the lock file
// can hold it. A change then gives up after a while and says so; the other routes never wait.
TEST_F(ControlServerTest, HeldLockRefusesChangesAndHoldsUpNothingElse) {
  ASSERT_FALSE(store_->Add({"+.kept.com", {"1.1.1.1"}}));
  StartServer();
  struct HeldLock {
    int fd;
    ~HeldLock() {
      if (fd >= 0) ::close(fd);
    }
  } held{::open(Path("policy.json.lock").c_str(), O_RDONLY)};
  ASSERT_GE(held.fd, 0);
  ASSERT_EQ(::flock(held.fd, LOCK_EX), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto add = std::async(std::launch::async, [&] {
    return Request("POST", "/api/policy/add", R"({"domain":"a.com","nameservers":["1.1.1.1"]})");
  });
  auto remove = std::async(std::launch::async,
                           [&] { return Request("POST", "/api/policy/remove", R"({"domain":"kept.com"})"); });
  // Asked again and again while the changes wait: from a second on, the add surely waits for the
  // lock, and each of these must still be answered before it gives up.
  const std::string status =
      "{\"pid\":" + std::to_string(::getpid()) + ",\"policies\":1,\"status\":\"running\"}\n";
  const std::string list = "[{\"domain\":\"+.kept.com\",\"nameservers\":[\"1.1.1.1\"]}]\n";
  int answered_while_waiting[3] = {};
  for (int i = 0; add.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout; ++i) {
    const RawReply r = i % 3 == 0   ? Request("GET", "/api/status")
                       : i % 3 == 1 ? Request("GET", "/api/policy/list")
                                    : Request("POST", "/api/stop");
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, i % 3 == 0 ? status : i % 3 == 1 ? list : "{\"status\":\"shutting down\"}\n");
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(1) &&
        add.wait_for(std::chrono::seconds(0)) == std::future_status::timeout) {
      ++answered_while_waiting[i % 3];
    }
  }
  EXPECT_GT(answered_while_waiting[0], 0) << "status";
  EXPECT_GT(answered_while_waiting[1], 0) << "list";
  EXPECT_GT(answered_while_waiting[2], 0) << "stop";

  const RawReply refused = add.get();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "lock " + Path("policy.json.lock") + ": held by another process\n");
  EXPECT_EQ(remove.get().status, 503);
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_EQ(store_->List().size(), 1u);

  ::close(std::exchange(held.fd, -1));  // released: changes go through again
  EXPECT_EQ(Request("POST", "/api/policy/add", R"({"domain":"a.com","nameservers":["1.1.1.1"]})").status,
            200);
  EXPECT_EQ(store_->List().size(), 2u);
}

TEST_F(ControlServerTest, BrowserRequestsAreRefused) {
  StartServer();
  const std::string body = R"({"domain":"evil.com","nameservers":["6.6.6.6"]})";
  const std::vector<std::string> refused = {
      "Origin: http://evil.example\r\n",
      "Origin: null\r\n",
      "Sec-Fetch-Site: cross-site\r\n",
      "Sec-Fetch-Site: same-site\r\n",
  };
  for (const auto& h : refused) {
    const RawReply r = Request("POST", "/api/policy/add", body, h);
    EXPECT_EQ(r.status, 403) << h;
    EXPECT_TRUE(r.body.starts_with("forbidden: ")) << r.body;
    EXPECT_TRUE(r.HasHeader("X-Content-Type-Options: nosniff"));
  }
  const std::vector<std::string> bad_hosts = {"evil.example:" + std::to_string(port_), "127.0.0.1:1",
                                              "127.0.0.1", "127.0.0.2:" + std::to_string(port_)};
  for (const std::string& host : bad_hosts) {
    RawClient c(port_);
    c.Send("GET /api/policy/list HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    const RawReply r = RawClient::Parse(c.ReadAll());
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body,
              "forbidden: the Host must be " + Host() + " or localhost:" + std::to_string(port_) + "\n");
  }
  {  // HTTP/1.0 without a Host is no local program of ours either
    RawClient c(port_);
    c.Send("GET /api/status HTTP/1.0\r\n\r\n");
    EXPECT_EQ(RawClient::Parse(c.ReadAll()).status, 403);
  }
  EXPECT_TRUE(store_->List().empty());
  EXPECT_EQ(stops_, 0);
  // What curl and stop send: Host 127.0.0.1:port or localhost:port, no Origin, Sec-Fetch-Site none
  // or same-origin when a browser tab opened the address itself.
  EXPECT_EQ(Request("GET", "/api/status").status, 200);
  EXPECT_EQ(Request("GET", "/api/status", "", "Sec-Fetch-Site: none\r\n").status, 200);
  EXPECT_EQ(Request("GET", "/api/status", "", "Sec-Fetch-Site: same-origin\r\n").status, 200);
  RawClient c(port_);
  c.Send("GET /api/status HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port_) +
         "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(RawClient::Parse(c.ReadAll()).status, 200);
}

TEST_F(ControlServerTest, BodyAndTimeLimits) {
  StartServer({.request_timeout = std::chrono::milliseconds(500)});
  // Over 64 KiB: refused from the announced length, before the body is read.
  const RawReply big = Request("POST", "/api/policy/add", std::string(64 * 1024 + 1, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "413 Request Entity Too Large\n");
  EXPECT_TRUE(big.HasHeader("X-Content-Type-Options: nosniff")) << big.head;
  // Exactly 64 KiB is read (and is no JSON object).
  EXPECT_EQ(Request("POST", "/api/policy/add", std::string(64 * 1024, ' ')).status, 400);
  // Chunked bodies count alike.
  {
    RawClient c(port_);
    std::string chunk(40 * 1024, ' ');
    c.Send("POST /api/policy/add HTTP/1.1\r\nHost: " + Host() +
           "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    std::string sent;
    for (int i = 0; i < 2; ++i) sent += "a000\r\n" + chunk + "\r\n";
    c.Send(sent + "0\r\n\r\n");
    EXPECT_EQ(RawClient::Parse(c.ReadAll()).status, 413);
  }
  // A request that does not arrive in time: 408 mid-request, a silent connection is closed.
  const auto t0 = std::chrono::steady_clock::now();
  {
    RawClient slow(port_);
    slow.Send("POST /api/policy/add HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: 10\r\n\r\n{\"do");
    const RawReply timeout = RawClient::Parse(slow.ReadAll());
    EXPECT_EQ(timeout.status, 408);
    EXPECT_EQ(timeout.body, "408 Request Timeout\n");
    RawClient silent(port_);
    EXPECT_EQ(silent.ReadAll(), "");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(store_->List().empty());
  EXPECT_EQ(Request("GET", "/api/status").status, 200);  // still serving
}

TEST_F(ControlServerTest, FailedRebuildIsNoSuccess) {
  rebuild_error_ = Error::New("unsupported RCode type: x");
  StartServer();
  const RawReply r = Request("POST", "/api/policy/add", R"({"domain":"a.com","nameservers":["rcode://x"]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "policy stored, but the DNS chain was not rebuilt: unsupported RCode type: x\n");
  EXPECT_EQ(store_->List().size(), 1u);
}

// A change that cannot be written to the policy file is reported as the failure it is, and the
// file keeps its whole previous content.
TEST_F(ControlServerTest, FailedSaveIsNoSuccess) {
  ASSERT_FALSE(store_->Add({"+.kept.com", {"1.1.1.1"}}));
  const std::string before = *platform::ReadFile(Path("policy.json"));
  auto r = testing::RunInChild([&](std::string& text) {
    testing::ForbidFileWrites();
    StartServer();
    const RawReply add =
        Request("POST", "/api/policy/add", R"({"domain":"a.com","nameservers":["1.1.1.1"]})");
    const RawReply rm = Request("POST", "/api/policy/remove", R"({"domain":"kept.com"})");
    text = std::to_string(add.status) + " " + add.body + std::to_string(rm.status) + " " + rm.body +
           std::to_string(rebuilds_);
    server_->Stop();
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.text;
  EXPECT_TRUE(r.text.starts_with("500 write ")) << r.text;
  EXPECT_NE(r.text.find("file too large\n500 write "), std::string::npos) << r.text;
  EXPECT_TRUE(r.text.ends_with("file too large\n0")) << r.text;
  EXPECT_EQ(*platform::ReadFile(Path("policy.json")), before);
}

TEST_F(ControlServerTest, StopWaitsForRequestsInProgressAndClosesIdleOnes) {
  rebuild_delay_ = std::chrono::milliseconds(400);
  StartServer();
  RawClient idle(port_);  // connected, never sends
  auto busy = std::async(std::launch::async, [&] {
    return Request("POST", "/api/policy/add", R"({"domain":"a.com","nameservers":["1.1.1.1"]})");
  });
  for (int i = 0; i < 200 && rebuilds_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(rebuilds_, 1);
  server_->Stop();
  // Stop returned after the request in progress was done; its reply arrives whole, and the idle
  // connection was closed.
  EXPECT_EQ(rebuilds_done_, 1);
  ASSERT_EQ(busy.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(busy.get().status, 200);
  EXPECT_EQ(idle.ReadAll(), "");
  EXPECT_THROW(RawClient{port_}, std::system_error);  // no longer accepting
  server_->Stop();                                    // a second stop does nothing
}

TEST_F(ControlServerTest, PortInUse) {
  StartServer();
  auto second = ControlServer::NewControlServer(store_, nullptr, nullptr);
  Error err = second->Start(Host());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen tcp " + Host() + ": bind: address already in use");
  second->Stop();  // never started: nothing to do
}

// The address is bound as it is written: a name would be looked up through the system's resolver.
TEST_F(ControlServerTest, AddressMustBeNumeric) {
  auto server = ControlServer::NewControlServer(store_, nullptr, nullptr);
  Error err = server->Start("localhost:0");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen tcp localhost:0: host \"localhost\" is not an IP address");
}

}  // namespace
}  // namespace ombrix::control
