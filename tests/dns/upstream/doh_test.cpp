// The DNS-over-HTTPS client against scripted HTTP/2 and HTTP/1.1 servers: the request it sends,
// the error texts, the client resets and retries, and misbehaving servers. The same client against
// real servers is in encrypted_peers_test.cpp.
#include "dns/upstream/doh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "async/runtime.h"
#include "common/base64.h"
#include "dns/dns_test_util.h"
#include "dnsmsg/util.h"
#include "net/dns_exchange.h"
#include "support/ask.h"
#include "support/eventually.h"
#include "support/h2_server.h"

namespace ombrix::dns {
namespace {

using namespace std::chrono_literals;
using testing::DnsQueryOf;
using testing::Eventually;
using testing::H2Reply;
using testing::H2Request;
using testing::H2TestServer;
using testing::OpenSockets;
using testing::TestCa;
using testing::TlsConn;
using testing::TlsTestServer;
using testutil::QueryPtr;
using testutil::RunSync;
using Clock = std::chrono::steady_clock;

// A reply to `q` with the given ID and the address 192.0.2.7, packed.
std::string Answer(const dnsmsg::Message& q, uint16_t id) {
  dnsmsg::Message r;
  r.SetReply(q);
  r.id = id;
  r.answer.push_back(testutil::ARecord(q.question[0].name.ToText(), {192, 0, 2, 7}));
  return *r.Pack();
}

// The usual answer: the query's own ID (0 on the wire) and 192.0.2.7.
H2Reply Good(const H2Request& r) {
  const auto q = DnsQueryOf(r.path);
  if (q.question.empty()) return H2Reply::Status(400);
  return H2Reply::Ok(Answer(q, q.id));
}

// A small HTTP/1.1 server side for TlsTestServer: reads each request head and writes what `respond`
// makes of it, as raw bytes; an empty answer closes the connection.
TlsTestServer::Handler Http1(std::function<std::string(const std::string& head)> respond) {
  return [respond = std::move(respond)](TlsConn& c) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        std::string more = c.ReadSome();
        if (more.empty()) return;
        buf += more;
      }
      const std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      const std::string out = respond(head);
      if (out.empty() || !c.Write(out)) return;
    }
  };
}

// The target of a request head ("GET /dns-query?dns=... HTTP/1.1").
std::string TargetOf(const std::string& head) {
  const size_t a = head.find(' ');
  const size_t b = head.find(' ', a + 1);
  return head.substr(a + 1, b - a - 1);
}

std::string Http1Response(const std::string& body, int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/dns-message\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class DoHTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestCa::Get(); }

  std::shared_ptr<DoHClient> Client(const std::string& url, std::map<std::string, std::string> params = {}) {
    auto c = NewDoHClient(url, nullptr, false, params);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }
  MsgResult Ask(const std::shared_ptr<DoHClient>& c, uint16_t id = 4660, async::Context ctx = {}) {
    return ombrix::testing::Ask(rt_.Next(), *c, QueryPtr("a.test.", dnsmsg::kTypeA, id), std::move(ctx));
  }
  std::vector<MsgResult> AskAtOnce(const std::shared_ptr<DoHClient>& c, int n) {
    return ombrix::testing::AskAtOnce(rt_, *c, n, 1);
  }
  static std::string Text(const MsgResult& r) {
    return r.err ? r.err.Text() : dnsmsg::MsgToLogString(*r.msg);
  }

  async::Runtime rt_{4};
};

TEST_F(DoHTest, ConstructionAndAddress) {
  auto c = Client("https://dns.example:443/dns-query");
  EXPECT_EQ(c->Address(), "https://dns.example:443/dns-query");
  EXPECT_EQ(c->HttpVersions(), DefaultHttpVersions());
  EXPECT_EQ(DefaultHttpVersions(), (std::vector<std::string>{"http/1.1", "h2"}));
  EXPECT_EQ(Client("https://dns.example:443/a%2Fb/dns-query")->Address(),
            "https://dns.example:443/a%2Fb/dns-query");
  EXPECT_EQ(Client("http://10.0.0.1:80/dns-query")->Address(), "http://10.0.0.1:80/dns-query");
  // The password of Basic authorization never shows.
  EXPECT_EQ(Client("https://user:secret@dns.example:443/dns-query")->Address(),
            "https://user:xxxxx@dns.example:443/dns-query");
  // h3=true: HTTP/3 alone; PreferH3 adds it after the default pair; only "true" counts.
  EXPECT_EQ(Client("https://dns.example:443/dns-query", {{"h3", "true"}})->HttpVersions(),
            (std::vector<std::string>{"h3"}));
  EXPECT_EQ((*NewDoHClient("https://dns.example:443/dns-query", nullptr, true, {}))->HttpVersions(),
            (std::vector<std::string>{"http/1.1", "h2", "h3"}));
  EXPECT_EQ(Client("https://dns.example:443/dns-query", {{"h3", "True"}})->HttpVersions(),
            DefaultHttpVersions());
}

TEST_F(DoHTest, TheRequestOnTheWire) {
  std::mutex mu;
  H2Request seen;
  H2TestServer srv([&](const H2Request& r) {
    std::lock_guard lk(mu);
    seen = r;
    return Good(r);
  });
  auto c = Client(srv.Url());
  auto query = QueryPtr("a.test.", dnsmsg::kTypeA, 4660);
  auto r = RunSync(rt_.Next(), c->ExchangeContext({}, query));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.msg->id, 4660);  // the caller's ID, although 0 went on the wire
  EXPECT_EQ(query->id, 4660);  // and the caller's query is untouched
  EXPECT_EQ(dnsmsg::MsgToLogString(*r.msg), "[192.0.2.7] A");

  std::lock_guard lk(mu);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.authority, "127.0.0.1:" + std::to_string(srv.Port()));
  dnsmsg::Message wire_query = *query;
  wire_query.id = 0;
  EXPECT_EQ(seen.path, "/dns-query?dns=" + Base64UrlEncode(*wire_query.Pack()));
  EXPECT_EQ(seen.path.find('='), seen.path.find("dns=") + 3);  // no padding
  EXPECT_EQ(seen.headers,
            (std::vector<std::pair<std::string, std::string>>{{"accept", "application/dns-message"}}));
  EXPECT_EQ(srv.Tls().Accepted(), 1);
}

// The request goes to the path exactly as written (an escaped "/" stays escaped); a URL without
// a path asks for "/".
TEST_F(DoHTest, TheRequestPathIsTheUrlsOwn) {
  std::mutex mu;
  std::string seen;
  H2TestServer srv([&](const H2Request& r) {
    std::lock_guard lk(mu);
    seen = r.path;
    return Good(r);
  });
  for (const std::string path : {"", "/a%2Fb/dns-query", "/dns%2dquery", "/q;x=1"}) {
    auto c = Client(srv.Url(path));
    auto r = RunSync(rt_.Next(), c->ExchangeContext({}, QueryPtr("a.test.", dnsmsg::kTypeA, 7)));
    ASSERT_TRUE(r.err.ok()) << path << ": " << r.err.Text();
    std::lock_guard lk(mu);
    const std::string want = (path.empty() ? "/" : path) + "?dns=";
    EXPECT_EQ(seen.substr(0, want.size()), want);
  }
}

TEST_F(DoHTest, ErrorStatusesAndBodies) {
  H2TestServer srv([](const H2Request& r) {
    const auto q = DnsQueryOf(r.path);
    switch (q.question[0].qtype) {
      case dnsmsg::kTypeMX:
        return H2Reply::Status(404, "not here");
      case dnsmsg::kTypeTXT:
        return H2Reply::Ok(Answer(q, 7));
      case dnsmsg::kTypeNS:
        return H2Reply::Ok("garbage");
      default:
        return Good(r);
    }
  });
  auto c = Client(srv.Url());
  auto ask = [&](uint16_t type) {
    return RunSync(rt_.Next(), c->ExchangeContext({}, QueryPtr("a.test.", type, 4660)));
  };
  const std::string base = srv.Url() + "?dns=";
  auto url_of = [&](uint16_t type) {
    return base + Base64UrlEncode(*testutil::Query("a.test.", type, 0).Pack());
  };

  ASSERT_TRUE(ask(dnsmsg::kTypeA).err.ok());
  {
    testutil::LogCapture logs;
    auto r = ask(dnsmsg::kTypeMX);
    EXPECT_EQ(r.err.Text(),
              "expected status 200, got 404 from " + url_of(dnsmsg::kTypeMX) + " (resErr:<nil>)");
    const auto debug = logs.Take(log::LogLevel::kDebug);
    EXPECT_EQ(std::count(debug.begin(), debug.end(),
                         "re-creating the http client due to expected status 200, got 404 from " +
                             url_of(dnsmsg::kTypeMX)),
              1)
        << ::testing::PrintToString(debug);
  }
  // The next query runs on the new client: a new connection.
  ASSERT_TRUE(ask(dnsmsg::kTypeA).err.ok());
  EXPECT_EQ(srv.Tls().Accepted(), 2);

  auto wrong = ask(dnsmsg::kTypeTXT);
  EXPECT_EQ(wrong.err.Text(), "dns: id mismatch (resErr:<nil>)");
  EXPECT_TRUE(wrong.err.Is(net::ErrIdMismatch()));
  ASSERT_TRUE(wrong.msg);
  EXPECT_EQ(wrong.msg->id, 4660);

  auto garbage = ask(dnsmsg::kTypeNS);
  EXPECT_TRUE(garbage.err.Text().starts_with("unpacking response from " + url_of(dnsmsg::kTypeNS) +
                                             ": body is garbage: dns: "))
      << garbage.err.Text();
}

TEST_F(DoHTest, StreamResetsAndGoaways) {
  std::atomic<int> n{0};
  H2TestServer srv([&](const H2Request& r) {
    switch (n.fetch_add(1)) {
      case 1:
        return H2Reply::Of(H2Reply::kReset, 2);  // INTERNAL_ERROR
      case 3:
        return H2Reply::Of(H2Reply::kGoaway);  // this request left out: sent again elsewhere
      default:
        return Good(r);
    }
  });
  auto c = Client(srv.Url());
  ASSERT_TRUE(Ask(c).err.ok());
  auto reset = Ask(c);
  EXPECT_TRUE(reset.err.Text().starts_with("requesting " + srv.Url() + "?dns=")) << reset.err.Text();
  EXPECT_NE(reset.err.Text().find(": http2: stream error: stream ID 3; INTERNAL_ERROR (resErr:<nil>)"),
            std::string::npos)
      << reset.err.Text();
  ASSERT_TRUE(Ask(c).err.ok());  // a new client after the error
  auto away = Ask(c);
  EXPECT_TRUE(away.err.ok()) << away.err.Text();
  EXPECT_EQ(srv.Tls().Accepted(), 3);
}

TEST_F(DoHTest, TimeoutsAreRetriedOnlyOnACachedClient) {
  std::atomic<bool> silent{false};
  H2TestServer srv([&](const H2Request& r) { return silent ? H2Reply::Of(H2Reply::kSilent) : Good(r); });
  auto c = Client(srv.Url());
  c->SetTimeoutsForTest(300ms, 5min, 30s);
  // A client made by this very call: one attempt.
  silent = true;
  auto start = Clock::now();
  auto r = Ask(c);
  EXPECT_TRUE(r.err.IsTimeout()) << r.err.Text();
  EXPECT_FALSE(r.err.Is(async::DeadlineExceeded()));
  EXPECT_TRUE(r.err.Is(net::http::ErrClientTimeout()));
  EXPECT_LT(Clock::now() - start, 800ms);
  EXPECT_EQ(srv.Requests(), 1);
  // A client that served before: two more tries on new clients, three in all.
  silent = false;
  ASSERT_TRUE(Ask(c).err.ok());
  silent = true;
  const int before = srv.Requests();
  start = Clock::now();
  r = Ask(c);
  EXPECT_TRUE(r.err.IsTimeout()) << r.err.Text();
  EXPECT_EQ(srv.Requests() - before, 3);
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(DoHTest, ACancelledQueryLeavesTheClientInPlace) {
  H2TestServer srv([](const H2Request& r) {
    if (DnsQueryOf(r.path).question[0].qtype == dnsmsg::kTypeMX) return H2Reply::Of(H2Reply::kSilent);
    return Good(r);
  });
  auto c = Client(srv.Url());
  ASSERT_TRUE(Ask(c).err.ok());
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  testutil::LogCapture logs;
  const auto start = Clock::now();
  auto r = RunSync(rt_.Next(), c->ExchangeContext(ctx, QueryPtr("a.test.", dnsmsg::kTypeMX, 9)));
  canceller.join();
  EXPECT_TRUE(r.err.Is(async::Canceled())) << r.err.Text();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(logs.Take(log::LogLevel::kDebug).empty());  // no new client
  ASSERT_TRUE(Ask(c).err.ok());
  EXPECT_EQ(srv.Tls().Accepted(), 1);
}

TEST_F(DoHTest, Http1ChosenByAlpnWithKeepAliveAndBasicAuth) {
  std::mutex mu;
  std::vector<std::string> heads;
  TlsTestServer::Options o;
  o.alpn = {"http/1.1"};
  TlsTestServer srv(o, Http1([&](const std::string& head) {
                      {
                        std::lock_guard lk(mu);
                        heads.push_back(head);
                      }
                      const auto q = DnsQueryOf(TargetOf(head));
                      return Http1Response(Answer(q, q.id));
                    }));
  auto c = Client("https://us%65r:pa%20ss@127.0.0.1:" + std::to_string(srv.Port()) + "/dns-query");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Text(Ask(c)), "[192.0.2.7] A");
  EXPECT_EQ(srv.Accepted(), 1);  // kept alive
  EXPECT_EQ(c->GetStats().http2, 0);
  // Concurrent queries each need a connection; idle ones are reused afterwards.
  for (const auto& r : AskAtOnce(c, 8)) EXPECT_EQ(Text(r), "[192.0.2.7] A");
  std::lock_guard lk(mu);
  ASSERT_FALSE(heads.empty());
  const std::string& h = heads[0];
  EXPECT_TRUE(h.starts_with("GET /dns-query?dns=")) << h;
  EXPECT_NE(h.find("\r\nHost: 127.0.0.1:" + std::to_string(srv.Port()) + "\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nAccept: application/dns-message\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nAuthorization: Basic " + Base64Encode("user:pa ss") + "\r\n"), std::string::npos)
      << h;
  EXPECT_EQ(h.find("User-Agent"), std::string::npos) << h;
  EXPECT_EQ(h.find("Accept-Encoding"), std::string::npos) << h;
}

TEST_F(DoHTest, PlainHttpUpstream) {
  TlsTestServer::Options o;
  o.mode = TlsTestServer::Mode::kPlain;
  TlsTestServer srv(o, Http1([](const std::string& head) {
                      const auto q = DnsQueryOf(TargetOf(head));
                      return Http1Response(Answer(q, q.id));
                    }));
  auto c = Client("http://127.0.0.1:" + std::to_string(srv.Port()) + "/dns-query");
  ASSERT_EQ(Text(Ask(c)), "[192.0.2.7] A");
  ASSERT_EQ(Text(Ask(c)), "[192.0.2.7] A");
  EXPECT_EQ(srv.Accepted(), 1);
  EXPECT_EQ(c->GetStats().handshakes, 0);
}

TEST_F(DoHTest, MisbehavingHttp1Servers) {
  struct Case {
    const char* what;
    std::function<void(TlsConn&)> serve;
    const char* want;  // in the error text
  } cases[] = {
      {"oversized chunked body",
       [](TlsConn& c) {
         c.ReadSome();
         std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
         for (int i = 0; i < 40; ++i) out += "1000\r\n" + std::string(4096, 'x') + "\r\n";
         out += "0\r\n\r\n";
         c.Write(out);
       },
       ": http: body too large"},
      {"endless chunked body",
       [](TlsConn& c) {
         c.ReadSome();
         c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         while (c.Write("10\r\n0123456789abcdef\r\n")) {
         }
       },
       ": http: body too large"},
      {"garbage instead of HTTP",
       [](TlsConn& c) {
         c.ReadSome();
         c.Write("SSH-2.0-OpenSSH_9.2\r\n\r\n");
       },
       ": http: malformed status line"},
      {"closed after the request", [](TlsConn& c) { c.ReadSome(); }, ": http: no message"},
  };
  for (const auto& cs : cases) {
    TlsTestServer::Options o;
    o.alpn = {"http/1.1"};
    TlsTestServer srv(o, cs.serve);
    auto c = Client("https://127.0.0.1:" + std::to_string(srv.Port()) + "/dns-query");
    const auto start = Clock::now();
    auto r = Ask(c);
    EXPECT_NE(r.err.Text().find(cs.want), std::string::npos) << cs.what << ": " << r.err.Text();
    EXPECT_LT(Clock::now() - start, 3s) << cs.what;
  }
}

TEST_F(DoHTest, IdleConnectionsCloseAndComeBack) {
  H2TestServer srv(Good);
  auto c = Client(srv.Url());
  c->SetTimeoutsForTest(5s, 300ms, 30s);
  ASSERT_TRUE(Ask(c).err.ok());
  EXPECT_TRUE(Eventually([&] { return srv.Tls().Finished() == 1; }));  // closed by us when idle
  ASSERT_TRUE(Ask(c).err.ok());
  EXPECT_EQ(srv.Tls().Accepted(), 2);
  EXPECT_EQ(c->GetStats().resumed, 1);  // the second connection resumed the first one's session
}

TEST_F(DoHTest, ManyQueriesShareOneHttp2Connection) {
  H2TestServer srv(Good);
  auto c = Client(srv.Url());
  for (const auto& r : AskAtOnce(c, 64)) EXPECT_EQ(Text(r), "[192.0.2.7] A");
  EXPECT_EQ(srv.Tls().Accepted(), 1);
  EXPECT_EQ(c->GetStats().handshakes, 1);
  EXPECT_EQ(c->GetStats().http2, 1);
}

TEST_F(DoHTest, NoDescriptorOutlivesTheClient) {
  const int before = OpenSockets();
  {
    H2TestServer h2(Good);
    TlsTestServer::Options o;
    o.alpn = {"http/1.1"};
    std::atomic<int> n{0};
    TlsTestServer h1(o, Http1([&](const std::string& head) {
                       // Every fifth answer closes its connection.
                       const auto q = DnsQueryOf(TargetOf(head));
                       return n.fetch_add(1) % 5 == 4 ? std::string() : Http1Response(Answer(q, q.id));
                     }));
    for (const std::string& url :
         {h2.Url(), "https://127.0.0.1:" + std::to_string(h1.Port()) + "/dns-query"}) {
      auto c = Client(url);
      for (int round = 0; round < 3; ++round) AskAtOnce(c, 32);
    }
  }
  EXPECT_TRUE(Eventually([&] { return OpenSockets() == before; })) << OpenSockets() << " != " << before;
}

}  // namespace
}  // namespace ombrix::dns
