// The HTTP/1.1 layer against independent implementations on loopback: curl as a client of our
// server helpers, and python3's http.server as a server for our client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>

#include "net/http1_io.h"
#include "net/http1_server.h"
#include "support/child_process.h"

namespace ombrix::net::http {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using ombrix::testing::ChildProcess;
using testing::TestServer;

struct Curl {
  int status;
  std::string body;        // what curl wrote out: the response bodies
  std::string transcript;  // its --verbose account: "> " request and "< " response header lines
};

// A file of this test process's own: ctest runs the cases of this program side by side, and other
// checkouts on the machine run them too.
std::string TempFile(const std::string& name) {
  return ::testing::TempDir() + "/" + std::to_string(::getpid()) + "-" + name;
}

Curl RunCurl(std::vector<std::string> args) {
  const std::string log = TempFile("http1_curl.log");
  args.insert(args.begin(), {"/usr/bin/curl", "--silent", "--show-error", "--verbose", "--stderr", log,
                             "--max-time", "10", "--noproxy", "*"});
  ChildProcess curl(args);
  Curl out;
  out.status = curl.Wait(20s);
  out.body = curl.Output();
  std::ifstream in(log);
  out.transcript.assign(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(log);
  return out;
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class CurlClient : public ::testing::Test {
 protected:
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }
  TestServer server_;
};

TEST_F(CurlClient, RequestsShareOneConnection) {
  const Curl c = RunCurl({Url("/echo?1"), "--data", "hello", Url("/echo?2"), Url("/missing")});
  ASSERT_EQ(c.status, 0) << c.transcript;
  // curl repeats --data for every URL of the command.
  EXPECT_EQ(c.body, "POST /echo?1\nhelloPOST /echo?2\nhello404 page not found\n");
  EXPECT_EQ(Count(c.transcript, "< HTTP/1.1 200 OK"), 2u) << c.transcript;
  EXPECT_EQ(Count(c.transcript, "< HTTP/1.1 404 Not Found"), 1u) << c.transcript;
  EXPECT_EQ(Count(c.transcript, "Re-using existing connection"), 2u) << c.transcript;
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(CurlClient, Http10AndHead) {
  Curl c = RunCurl({"--http1.0", Url("/echo")});
  ASSERT_EQ(c.status, 0) << c.transcript;
  EXPECT_NE(c.transcript.find("< Connection: close"), std::string::npos) << c.transcript;
  EXPECT_EQ(c.body, "GET /echo\n");
  c = RunCurl({"--head", Url("/echo")});
  ASSERT_EQ(c.status, 0) << c.transcript;
  EXPECT_NE(c.transcript.find("< Content-Length: 11"), std::string::npos) << c.transcript;
  // curl prints the header block of a HEAD answer; nothing follows it, and the connection stays usable.
  EXPECT_TRUE(c.body.ends_with("Content-Length: 11\r\n\r\n")) << c.body;
  EXPECT_NE(c.transcript.find("left intact"), std::string::npos) << c.transcript;
}

TEST_F(CurlClient, ChunkedUploadWithExpectContinue) {
  const std::string body(30000, 'u');
  const std::string path = TempFile("http1_upload.txt");
  std::ofstream(path) << body;
  const Curl c = RunCurl({"-H", "Transfer-Encoding: chunked", "-H", "Expect: 100-continue", "--data-binary",
                          "@" + path, Url("/echo")});
  std::filesystem::remove(path);
  ASSERT_EQ(c.status, 0) << c.transcript;
  EXPECT_NE(c.transcript.find("< HTTP/1.1 100 Continue"), std::string::npos) << c.transcript;
  EXPECT_EQ(c.body, "POST /echo\n" + body);
}

// The refusal reaches the client whole, although it was still sending: no reset before it reads it.
TEST_F(CurlClient, OversizedBodyIsRefusedWith413) {
  const std::string path = TempFile("http1_big.txt");
  std::ofstream(path) << std::string(300000, 'b');
  const Curl c = RunCurl({"--data-binary", "@" + path, "--write-out", "status=%{http_code}\n", Url("/echo")});
  std::filesystem::remove(path);
  ASSERT_EQ(c.status, 0) << c.transcript;
  EXPECT_EQ(c.body,
            "413 Request Entity Too Large"
            "status=413\n")
      << c.transcript;
}

// python3's http.server with a handler that shows what our client sent and answers in each framing.
constexpr const char* kPythonServer = R"PY(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        seen = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
        body = ("port=%d\n%s" % (self.client_address[1], seen)).encode()
        if self.path.startswith("/chunked"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 7):
                part = body[i:i + 7]
                self.wfile.write(b"%x;ext=1\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\nX-Trailer: t\r\n\r\n")
        elif self.path.startswith("/until-close"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        else:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

TEST(PythonServer, ClientFramingsAndReuse) {
  ChildProcess python({"/usr/bin/python3", "-c", kPythonServer});
  const auto port_line = python.ReadLine(10s);
  ASSERT_TRUE(port_line.has_value()) << python.Output();
  const std::string host = "127.0.0.1:" + *port_line;

  asio::io_context io;
  std::vector<Result<Response>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(io);
        sock.connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(std::stoi(*port_line))));
        TcpStream s(std::move(sock));
        Request fixed = NewRequest("GET", host, "/dns-query?dns=AAABAAAB");
        fixed.headers.Add("Accept", "application/dns-message");
        fixed.headers.Add("Authorization", BasicAuth("user", "pass"));
        Request chunked = NewRequest("GET", host, "/chunked");
        Request until_close = NewRequest("GET", host, "/until-close");
        for (const Request* r : {&fixed, &chunked, &fixed, &until_close}) {
          got.push_back(co_await RoundTrip(s, *r, Clock::now() + 5s));
          if (!got.back() || !got.back()->keep_alive) break;
        }
        s.Close();
      },
      asio::detached);
  io.run();

  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) {
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
  }
  // One connection: the same client port every time.
  const std::string port = got[0]->body.substr(0, got[0]->body.find('\n'));
  for (const auto& r : got) EXPECT_EQ(r->body.substr(0, port.size() + 1), port + "\n") << r->body;
  EXPECT_EQ(got[0]->body, port + "\nHost: " + host +
                              "\nAccept: application/dns-message\nAuthorization: Basic dXNlcjpwYXNz\n");
  EXPECT_EQ(got[1]->body, port + "\nHost: " + host + "\n");
  EXPECT_TRUE(got[2]->keep_alive);
  EXPECT_FALSE(got[3]->keep_alive);
}

}  // namespace
}  // namespace ombrix::net::http
