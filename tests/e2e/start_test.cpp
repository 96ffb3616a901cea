// The built ombrix-dns as a process in front of a real knotd, queried with dig, kdig and raw
// sockets: the start report, forwarding over UDP and TCP, truncation, fake-ip answers, malformed
// input, abusive clients, an HTTP/3 upstream that floods headers, start errors, stored policies
// and the shutdown on a signal.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "dns/server_test_util.h"
#include "e2e/server_fixture.h"
#include "support/dns_peers.h"
#include "support/go_quic_server.h"
#include "support/quic_test_server.h"
#include "support/test_ca.h"

namespace ombrix::e2e {
namespace {

using testing::MakeQuery;
using testing::PackOrDie;
using testing::ServerProcess;

class StartE2E : public ServerE2E {};

TEST_F(StartE2E, ReportForwardingAndShutdown) {
  Start({"--mode", "normal"});
  EXPECT_EQ(Report(), (std::vector<std::string>{
                          "ombrix-dns 1.0.0 started on 127.0.0.1:" + std::to_string(port_),
                          "  mode: passthrough (system DNS)",
                          "  enhanced-mode: normal",
                          "  nameservers: 1",
                          "  policies: 0 (persistent: 0)",
                      }));

  auto udp = Dig({"a.test", "A"});
  EXPECT_NE(udp.find("status: NOERROR"), std::string::npos) << udp;
  EXPECT_NE(udp.find("192.0.2.1"), std::string::npos) << udp;
  EXPECT_NE(udp.find("flags: qr aa rd"), std::string::npos) << udp;
  EXPECT_NE(udp.find("udp: 1232"), std::string::npos) << udp;  // dig sends EDNS: the reply has OPT
  auto tcp = Dig({"+tcp", "mx.test", "MX"});
  EXPECT_NE(tcp.find("mail.test."), std::string::npos) << tcp;
  EXPECT_NE(tcp.find("(TCP)"), std::string::npos) << tcp;
  auto nx = Kdig({"nx.test", "A"});
  EXPECT_NE(nx.find("NXDOMAIN"), std::string::npos) << nx;

  EXPECT_EQ(StopWithSignal(SIGTERM), 0);
}

TEST_F(StartE2E, TruncationFollowsTheRequestersSize) {
  Start({"--mode", "normal"});
  // Without EDNS: at most 512 bytes, TC set (dig would retry over TCP without +ignore).
  auto plain = Dig({"+noedns", "+ignore", "big.test", "A"});
  EXPECT_NE(plain.find(" tc"), std::string::npos) << plain;
  EXPECT_LT(Count(plain, "\tA\t10.0.0."), 60u);
  // EDNS 4096: the whole answer.
  auto large = Kdig({"+bufsize=4096", "big.test", "A"});
  EXPECT_EQ(Count(large, "A\t10.0.0."), 60u) << large;
  EXPECT_EQ(large.find(" tc"), std::string::npos) << large;
  // EDNS 100 counts as 512.
  auto tiny = Kdig({"+bufsize=100", "+ignore", "big.test", "A"});
  EXPECT_NE(tiny.find(" tc"), std::string::npos) << tiny;
  // TCP: the whole answer, and dig's automatic retry after TC reaches it too.
  EXPECT_EQ(Count(Kdig({"+tcp", "big.test", "A"}), "A\t10.0.0."), 60u);
  EXPECT_EQ(Count(Dig({"+noedns", "big.test", "A"}), "\tA\t10.0.0."), 60u);
  EXPECT_EQ(StopWithSignal(SIGINT), 0);
}

TEST_F(StartE2E, FakeIpAnswers) {
  auto& srv = Start();  // fake-ip is the default mode
  EXPECT_TRUE(srv.WaitForLine("  fake-ip-range: 198.18.0.1/16"));
  auto a = Dig({"host1.example.com", "A"});
  EXPECT_NE(a.find("host1.example.com.\t1\tIN\tA\t198.18."), std::string::npos) << a;
  EXPECT_NE(a.find("flags: qr aa rd ra"), std::string::npos) << a;
  EXPECT_TRUE(srv.WaitForLine("[DNS] host1.example.com -> fake-ip 198.18."));
  auto https = Kdig({"host1.example.com", "HTTPS"});
  EXPECT_NE(https.find("NOERROR"), std::string::npos) << https;
  EXPECT_NE(https.find("ANSWER: 0"), std::string::npos) << https;
  // Names in the filter and other types are resolved for real.
  auto mx = Dig({"mx.test", "MX"});
  EXPECT_NE(mx.find("mail.test."), std::string::npos) << mx;
  EXPECT_EQ(StopWithSignal(), 0);
}

// The header flags of dig's output ("qr aa rd ra").
std::string DigFlags(const std::string& out) {
  const size_t at = out.find("flags: ");
  if (at == std::string::npos) return "";
  return out.substr(at + 7, out.find(';', at) - at - 7);
}

// What dig sees of the answers made here (dig sets AD in its questions): no AD, a SOA beside the
// empty ones, reverse names of fake addresses answered from the pool, and a blocking policy that
// wins over the fake-IP stage; a forwarded answer names its upstream in the log, a local one not.
TEST_F(StartE2E, AnswersMadeHere) {
  {
    std::ofstream f(dir_ + "/policies.json");
    f << R"([{"domain": "+.lab.test", "nameservers": ["rcode://refused"]}])";
  }
  auto& srv = Start({"--fakeip-ttl", "5"});
  auto a = Dig({"host1.example.com", "A"});
  EXPECT_NE(a.find("host1.example.com.\t5\tIN\tA\t198.18.0.4"), std::string::npos) << a;
  EXPECT_EQ(DigFlags(a), "qr aa rd ra") << a;
  for (const char* type : {"AAAA", "HTTPS", "SVCB"}) {
    auto empty = Dig({"host1.example.com", type});
    EXPECT_EQ(DigFlags(empty), "qr aa rd ra") << empty;
    EXPECT_NE(empty.find("status: NOERROR"), std::string::npos) << empty;
    EXPECT_NE(empty.find("ANSWER: 0, AUTHORITY: 1"), std::string::npos) << empty;
    EXPECT_NE(
        empty.find("host1.example.com.\t5\tIN\tSOA\tombrix-dns.invalid. hostmaster.ombrix-dns.invalid."),
        std::string::npos)
        << empty;
  }
  auto ptr = Dig({"-x", "198.18.0.4"});
  EXPECT_NE(ptr.find("IN\tPTR\thost1.example.com."), std::string::npos) << ptr;
  EXPECT_EQ(DigFlags(ptr), "qr aa rd ra") << ptr;
  auto unknown = Dig({"-x", "198.18.3.3"});
  EXPECT_NE(unknown.find("status: NXDOMAIN"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("AUTHORITY: 1"), std::string::npos) << unknown;
  for (const char* type : {"A", "AAAA", "HTTPS"}) {
    auto blocked = Dig({"www.lab.test", type});
    EXPECT_NE(blocked.find("status: REFUSED"), std::string::npos) << blocked;
    EXPECT_EQ(DigFlags(blocked), "qr aa rd") << blocked;
  }
  auto mx = Dig({"mx.test", "MX"});
  EXPECT_NE(mx.find("mail.test."), std::string::npos) << mx;
  EXPECT_TRUE(srv.WaitForLine("[DNS] resolve mx.test MX from udp://" + knot->Addr()));
  EXPECT_EQ(StopWithSignal(), 0);
  size_t resolves = 0;
  for (const auto& l : srv.Lines()) resolves += l.find("[DNS] resolve ") != std::string::npos;
  EXPECT_EQ(resolves, 1u) << ::testing::PrintToString(srv.Lines());
}

std::string RawHeader(uint16_t id, uint16_t flags, uint16_t qd) {
  std::string h;
  for (uint16_t v : {id, flags, qd, uint16_t{0}, uint16_t{0}, uint16_t{0}}) {
    h.push_back(static_cast<char>(v >> 8));
    h.push_back(static_cast<char>(v & 0xff));
  }
  return h;
}

TEST_F(StartE2E, WhatClientsCannotSend) {
  Start({"--mode", "normal"});
  const std::string q = std::string(
      "\x01"
      "a\x04"
      "test\x00\x00\x01\x00\x01",
      12);
  auto good = PackOrDie(MakeQuery("a.test.", dnsmsg::kTypeA, 4242));
  testing::UdpClient cl(port_);
  // Dropped silently: the good query's reply is the next thing to arrive.
  for (const auto& dropped : {std::string(7, 'x'), RawHeader(1, 0x8000, 1) + q}) {
    cl.SendRaw(dropped);
    cl.SendRaw(good);
    auto r = cl.Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 4242);
  }
  cl.SendRaw(RawHeader(2, 0x0100, 2) + q + q);  // two questions
  auto formerr = cl.Recv();
  ASSERT_TRUE(formerr);
  EXPECT_EQ(formerr->id, 2);
  EXPECT_EQ(formerr->rcode, dnsmsg::kRcodeFormatError);
  cl.SendRaw(RawHeader(3, (1 << 11) | 0x0100, 1) + q);  // IQUERY
  auto notimp = cl.Recv();
  ASSERT_TRUE(notimp);
  EXPECT_EQ(notimp->rcode, dnsmsg::kRcodeNotImplemented);
  EXPECT_EQ(notimp->opcode, dnsmsg::kOpcodeIQuery);
  EXPECT_EQ(StopWithSignal(), 0);
}

TEST_F(StartE2E, AbusiveClientsDoNotHurtOthers) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  ASSERT_GE(lim.rlim_cur, 10500u) << "the test needs room for 10,000 connections";

  auto& srv = Start({"--mode", "normal"});
  ASSERT_NE(Dig({"a.test"}).find("192.0.2.1"), std::string::npos);
  const long rss_before = srv.RssKB();

  asio::io_context io;
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
  // A client that pipelines queries for a large answer and never reads its replies.
  asio::ip::tcp::socket greedy(io);
  greedy.connect(ep);
  {
    auto body = PackOrDie(MakeQuery("bigtxt.test.", dnsmsg::kTypeTXT, 1));
    std::string frames;
    for (int i = 0; i < 128; ++i) {
      frames.push_back(static_cast<char>(body.size() >> 8));
      frames.push_back(static_cast<char>(body.size() & 0xff));
      frames += body;
    }
    asio::write(greedy, asio::buffer(frames));
  }
  // 10,000 connections that send nothing, one that sends half a frame, and a burst of garbage.
  std::vector<asio::ip::tcp::socket> idle;
  idle.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    idle.emplace_back(io);
    idle.back().connect(ep);
  }
  asio::ip::tcp::socket half(io);
  half.connect(ep);
  asio::write(half, asio::buffer(std::string("\x01\x00\x12\x34", 4)));
  testing::UdpClient noisy(port_);
  std::mt19937 rng(1);
  for (int i = 0; i < 300; ++i) {
    std::string junk(rng() % 512, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    noisy.SendRaw(junk);
  }

  // Everyone else is still served, over both transports.
  EXPECT_NE(Dig({"a.test"}).find("192.0.2.1"), std::string::npos);
  EXPECT_NE(Dig({"+tcp", "a.test"}).find("192.0.2.1"), std::string::npos);
  const long rss_busy = srv.RssKB();
  // The idle connections are closed by the server after its first-read limit (2 s).
  for (auto& s : idle) {
    char c;
    std::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    if (::testing::Test::HasFailure()) break;
  }
  idle.clear();
  EXPECT_NE(Dig({"+tcp", "a.test"}).find("192.0.2.1"), std::string::npos);
  std::cerr << "server RSS kB: before " << rss_before << ", with 10,000 connections " << rss_busy
            << ", after " << srv.RssKB() << ", peak " << srv.RssKB("VmHWM:") << "\n";
  // Per connection a socket, a timer and a small coroutine frame: far below 20 kB each.
  EXPECT_LT(rss_busy - rss_before, 200 * 1024);
  EXPECT_EQ(StopWithSignal(), 0);
}

// DNS over QUIC and DNS over HTTPS over HTTP/3 end to end: dig asks the server, which asks the Go
// QUIC server in front of knotd. The test CA is trusted through SSL_CERT_FILE, which the server
// inherits.
TEST_F(StartE2E, QuicUpstreams) {
  auto cert = testing::TestCa::Get().Localhost();
  testing::GoQuicServer quic({cert.cert, cert.key, knot->Addr()});
  struct Case {
    std::string upstream;
    const char* kind;
  } cases[] = {
      {"quic://127.0.0.1:" + std::to_string(quic.DoqPort()), "doq"},
      {"https://127.0.0.1:" + std::to_string(quic.H3Port()) + "/dns-query#h3=true", "h3"},
  };
  for (const auto& c : cases) {
    const auto before = quic.Connections();
    StartUpstream(c.upstream, {"--mode", "normal"});
    for (int i = 0; i < 3; ++i) {
      auto out = Dig({"a.test", "A"});
      EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << c.upstream << "\n" << out;
      EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << out;
    }
    auto big = Dig({"+tcp", "big.test", "A"});
    EXPECT_EQ(Count(big, "10.0.0."), size_t(testing::Knotd::kBigCount)) << big;
    // One connection carried every query (counted from the server's log, a moment later).
    EXPECT_TRUE(quic.WaitConnections(c.kind, (std::string(c.kind) == "doq" ? before.doq : before.h3) + 1));
    const auto after = quic.Connections();
    EXPECT_EQ(after.doq + after.h3 - before.doq - before.h3, 1) << c.kind;
    EXPECT_EQ(StopWithSignal(SIGTERM), 0) << ::testing::PrintToString(server_->Lines());
  }
}

// An HTTP/3 upstream of our own that floods the response headers, with a header block of
// megabytes or with interim responses without end: the query gets SERVFAIL, the server's peak
// memory stays near where it was, and the next query is answered.
TEST_F(StartE2E, Http3HeaderFloodsGiveServfail) {
  auto cert = testing::TestCa::Get().Localhost();
  testing::QuicTestServer::Options o;
  o.cert_file = cert.cert;
  o.key_file = cert.key;
  o.http3 = true;
  o.header_bytes = 3 << 20;
  testing::QuicTestServer h3(o);
  auto& srv = StartUpstream("https://127.0.0.1:" + std::to_string(h3.Port()) + "/dns-query#h3=true",
                            {"--mode", "normal"});
  auto ok = Dig({"a.test", "A"});
  ASSERT_NE(ok.find("status: NOERROR"), std::string::npos) << ok;
  ASSERT_NE(ok.find("192.0.2.1"), std::string::npos) << ok;
  const long peak_before = srv.RssKB("VmHWM:");
  using Answer = testing::QuicTestServer::Answer;
  for (Answer flood : {Answer::kHugeHeaderBlock, Answer::kEndlessInterim}) {
    h3.SetAnswer(flood);
    // A name of its own each time: a failed name may be asked again in the background and cached.
    auto out = Dig({"flood" + std::to_string(static_cast<int>(flood)) + ".test", "A"});
    EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
    h3.SetAnswer(Answer::kNormal);
    auto after = Dig({"b.test", "A"});
    EXPECT_NE(after.find("status: NOERROR"), std::string::npos) << after;
  }
  const long peak = srv.RssKB("VmHWM:");
  std::cerr << "server peak RSS kB: before the floods " << peak_before << ", after " << peak << "\n";
  EXPECT_LT(peak - peak_before, 32 * 1024);
  EXPECT_EQ(StopWithSignal(), 0);
}

// Every start error is one line and an exit before anything listens, and leaves no PID file.
TEST_F(StartE2E, StartErrors) {
  std::ofstream(dir_ + "/broken.yaml") << "nameserver: [127.0.0.1\n";
  std::ofstream(dir_ + "/scalar.yaml") << "nameserver: 127.0.0.1\n";
  std::ofstream(dir_ + "/mode.yaml") << "enhanced-mode: Fake-IP\nnameserver: [127.0.0.1]\n";
  std::ofstream(dir_ + "/good.yaml") << "nameserver: [127.0.0.1]\n";
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    std::vector<std::string> args;
    std::string line;
    int status;
    std::vector<std::string> env = {};
  };
  const std::vector<Case> cases = {
      {{"--mode", "FAKE-IP"}, "Error: invalid enhanced-mode: FAKE-IP (use normal|fake-ip|redir-host)", 1},
      {{"--fakeip-range", "10.0.0.0/30"}, "Error: create fakeip pool: ipnet don't have valid ip", 1},
      {{"--fakeip-range", "2001:db8::/120"},
       "Error: parse fake-ip-range: 2001:db8::/120 is not an IPv4 prefix",
       1},
      {{"-u", "ftp://x"}, "Error: parse nameserver: nameserver[1] unsupported scheme: ftp", 1},
      {{"--no-such-flag"}, "flag provided but not defined: -no-such-flag", 2},
      {{"-c", dir_ + "/none.yaml"},
       "Error loading config: read config: open " + dir_ + "/none.yaml: no such file or directory",
       1},
      {{"-c", dir_ + "/broken.yaml"}, "Error loading config: parse config: line 2, column 1: ", 1},
      {{"-c", dir_ + "/scalar.yaml"},
       "Error loading config: parse config: line 1, column 13: nameserver: expected a list of texts, found a "
       "text",
       1},
      {{"-c", dir_ + "/mode.yaml"}, "Error loading config: unsupported enhanced-mode: Fake-IP", 1},
      {{"-c", dir_ + "/good.yaml", "-u", "ftp://x"},
       "Error parsing upstream: nameserver[1] unsupported scheme: ftp",
       1},
      {{"--log-file", dir_ + "/file/dns.log"},
       "Error opening log file: mkdir " + dir_ + "/file: not a directory",
       1},
      {{"--daemon"},
       "Error writing PID file: mkdir " + dir_ + "/file: not a directory",
       1,
       {"XDG_CONFIG_HOME=" + dir_ + "/file"}},
      // The PID file is written before the resolver is built, and removed again.
      {{"--daemon", "-u", "rcode://nxdomain"},
       "Error building resolver: unsupported RCode type: nxdomain",
       1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"start",          "-l", "127.0.0.1:1",          "--policy-file",
                                     dir_ + "/p.json", "-u", "udp://" + knot->Addr()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServerProcess p(args, Env(c.env));
    EXPECT_EQ(p.Wait(), c.status) << c.line;
    auto lines = p.AllLines();
    bool found = false;
    for (const auto& l : lines) found = found || l.rfind(c.line, 0) == 0;
    EXPECT_TRUE(found) << c.line << "\n" << ::testing::PrintToString(lines);
    for (const auto& l : lines) {
      EXPECT_EQ(l.find("started on"), std::string::npos) << l;
      EXPECT_EQ(l.find("listening at"), std::string::npos) << l;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/ombrix-dns/ombrix-dns.pid")) << c.line;
  }
}

// A DNS server that cannot open its port has not started: one error line, status 1, before the
// report and before the control API. Either listener failing is enough.
TEST_F(StartE2E, DnsPortTakenEndsTheStart) {
  asio::io_context io;
  for (const std::string taken : {"udp", "tcp"}) {
    std::optional<asio::ip::udp::socket> udp;
    std::optional<asio::ip::tcp::acceptor> tcp;
    uint16_t port = 0;
    if (taken == "udp") {
      udp.emplace(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = udp->local_endpoint().port();
    } else {
      tcp.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = tcp->local_endpoint().port();
    }
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const uint16_t control = testing::FreeLoopbackPort();
    ServerProcess p({"start", "-l", listen, "-u", "udp://" + knot->Addr(), "--policy-file", dir_ + "/p.json",
                     "--control-port", std::to_string(control), "--daemon"},
                    Env());
    const std::string want = "Error: cannot listen on " + listen + ": listen " + taken + " " + listen +
                             ": bind: address already in use";
    // A server that ran on anyway would not end by itself: give up on it after a while.
    const bool said = p.WaitForLine(want, std::chrono::seconds(20));
    EXPECT_TRUE(said) << taken << "\n" << ::testing::PrintToString(p.Lines());
    if (!said) continue;
    EXPECT_EQ(p.Wait(), 1) << taken;
    const auto lines = p.AllLines();
    size_t errors = 0;
    for (const auto& l : lines) {
      errors += l.starts_with("Error: ");
      EXPECT_EQ(l.find("started on"), std::string::npos) << l;
      EXPECT_EQ(l.find("Control API"), std::string::npos) << l;
    }
    EXPECT_EQ(errors, 1u) << ::testing::PrintToString(lines);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/ombrix-dns/ombrix-dns.pid")) << taken;
  }
}

TEST_F(StartE2E, StoredPoliciesAreMergedWithWarnings) {
  {
    std::ofstream f(dir_ + "/policies.json");
    f << R"([{"domain":"+.one.test","nameservers":["ftp://bad","udp://)" << knot->Addr()
      << R"("]},{"domain":"two.test","nameservers":["ftp://worse"]},)"
      << R"({"domain":"three.test","nameservers":["https://user:s3cret@dns.example:x/q","ftp://user:s3cret@x"]}])";
  }
  auto& srv = Start({"--mode", "normal"});
  EXPECT_TRUE(srv.WaitForLine("Warning: invalid nameserver \"ftp://bad\" in policy for +.one.test: "));
  EXPECT_TRUE(srv.WaitForLine("Warning: invalid nameserver \"ftp://worse\" in policy for two.test: "));
  // A password in a stored URL is not printed, whether or not the URL parses.
  EXPECT_TRUE(srv.WaitForLine(
      "Warning: invalid nameserver \"https://user:xxxxx@dns.example:x/q\" in policy for three.test: "
      "nameserver[0] format error: parse \"https://user:xxxxx@dns.example:x/q\": invalid port \":x\" after "
      "host"));
  EXPECT_TRUE(
      srv.WaitForLine("Warning: invalid nameserver \"ftp://user:xxxxx@x\" in policy for three.test: "
                      "nameserver[0] unsupported scheme: ftp"));
  EXPECT_TRUE(srv.WaitForLine("  policies: 1 (persistent: 3)"));
  EXPECT_EQ(StopWithSignal(), 0);
  for (const auto& l : srv.Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;

  auto& again = Start({"--mode", "normal", "--clear-policies"});
  EXPECT_TRUE(again.WaitForLine("All policies cleared"));
  EXPECT_TRUE(again.WaitForLine("  policies: 0 (persistent: 0)"));
  EXPECT_EQ(StopWithSignal(), 0);
}

// A listen address is bound as written, never looked up: a name would go to the system's resolver,
// which may be this very server. Refused like any other configuration error, naming the value.
TEST_F(StartE2E, ListenAddressesAreNumeric) {
  std::ofstream(dir_ + "/named.yaml") << "listen: localhost:53\nnameserver: [127.0.0.1]\n";
  std::ofstream(dir_ + "/good.yaml") << "nameserver: [127.0.0.1]\n";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-l", "localhost:40001"},
       "Error: invalid listen address \"localhost:40001\": host \"localhost\" is not an IP address"},
      {{"-l", "300.0.0.1:40001"},
       "Error: invalid listen address \"300.0.0.1:40001\": host \"300.0.0.1\" is not an IP address"},
      {{"--listen=dns.example:53"},
       "Error: invalid listen address \"dns.example:53\": host \"dns.example\" is not an IP address"},
      {{"-l", "127.0.0.1"},
       "Error: invalid listen address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {{"-c", dir_ + "/named.yaml"},
       "Error loading config: invalid listen address \"localhost:53\": host \"localhost\" is not an IP "
       "address"},
      {{"-c", dir_ + "/good.yaml", "-l", "localhost:40001"},
       "Error: invalid listen address \"localhost:40001\": host \"localhost\" is not an IP address"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"start",
                                     "--policy-file",
                                     dir_ + "/p.json",
                                     "--control-port",
                                     std::to_string(testing::FreeLoopbackPort()),
                                     "-u",
                                     "udp://" + knot->Addr()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServerProcess p(args, Env());
    // A server that came up anyway would not end by itself: give up on it after a while.
    const bool said = p.WaitForLine(c.line);
    EXPECT_TRUE(said) << c.line << "\n" << ::testing::PrintToString(p.Lines());
    if (!said) continue;
    EXPECT_EQ(p.Wait(), 1) << c.line;
    for (const auto& l : p.AllLines()) {
      EXPECT_EQ(l.find("started on"), std::string::npos) << l;
      EXPECT_EQ(l.find("listening at"), std::string::npos) << l;
      EXPECT_EQ(l.find("lookup"), std::string::npos) << l;
    }
  }
}

// --proxy is accepted and does nothing: the user is told so, and queries go to the upstream direct.
TEST_F(StartE2E, ProxyFlagWarns) {
  const std::string warning =
      "Warning: --proxy has no effect: upstream servers are always contacted directly";
  auto& srv = Start({"--mode", "normal", "--proxy", "socks5://127.0.0.1:1"});
  EXPECT_TRUE(srv.WaitForLine(warning));
  EXPECT_NE(Dig({"a.test"}).find("192.0.2.1"), std::string::npos);
  EXPECT_EQ(StopWithSignal(), 0);

  // Ignored in a file configuration as well, and said alike.
  const std::string file = dir_ + "/config.yaml";
  auto& with_file = StartWith([&](uint16_t port) {
    std::ofstream(file) << "listen: 127.0.0.1:" << port << "\nnameserver: [udp://" << knot->Addr() << "]\n";
    return std::vector<std::string>{"-c", file, "--proxy", "http://127.0.0.1:1"};
  });
  EXPECT_TRUE(with_file.WaitForLine(warning));
  EXPECT_NE(Dig({"a.test"}).find("192.0.2.1"), std::string::npos);
  EXPECT_EQ(StopWithSignal(), 0);
}

// Encrypted upstreams end to end: unbound over DNS over TLS and over DNS over HTTPS, with the test CA
// trusted through SSL_CERT_FILE, which the server inherits from this process.
class EncryptedE2E : public StartE2E {
 protected:
  static void SetUpTestSuite() {
    StartE2E::SetUpTestSuite();
    testing::TestCa::Get();
    unbound = new testing::Unbound();
  }
  static void TearDownTestSuite() {
    delete unbound;
    unbound = nullptr;
    StartE2E::TearDownTestSuite();
  }
  static testing::Unbound* unbound;
};
testing::Unbound* EncryptedE2E::unbound = nullptr;

TEST_F(EncryptedE2E, DoTAndDoHAnswerDig) {
  for (const std::string& upstream : {"tls://" + unbound->TlsAddr(), unbound->HttpsUrl()}) {
    StartUpstream(upstream, {"--mode", "normal"});
    for (int i = 0; i < 3; ++i) {
      auto out = Dig({"a.test", "A"});
      EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << upstream << "\n" << out;
      EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << upstream << "\n" << out;
    }
    auto nx = Dig({"+tcp", "nx.test", "A"});  // unbound's static root zone: no such name
    EXPECT_NE(nx.find("status: NXDOMAIN"), std::string::npos) << upstream << "\n" << nx;
    // Shutting down with connections in the pool.
    EXPECT_EQ(StopWithSignal(SIGTERM), 0) << upstream;
  }
}

TEST_F(EncryptedE2E, DisableSystemCa) {
  // The variable empties the trust store, the test CA in SSL_CERT_FILE included: only an upstream
  // whose certificate is not checked still answers.
  struct Case {
    const char* value;
    std::string upstream;
    bool answers;
  } cases[] = {
      {"1", "tls://" + unbound->TlsAddr(), false},
      {"True", unbound->HttpsUrl(), false},
      {"1", "tls://" + unbound->TlsAddr() + "#skip-cert-verify=true", true},
      {"0", "tls://" + unbound->TlsAddr(), true},
      {"yes", "tls://" + unbound->TlsAddr(), true},
  };
  for (const auto& c : cases) {
    ::setenv("DISABLE_SYSTEM_CA", c.value, 1);
    StartUpstream(c.upstream, {"--mode", "normal"});
    ::unsetenv("DISABLE_SYSTEM_CA");
    auto out = Dig({"a.test", "A"});
    EXPECT_NE(out.find(c.answers ? "status: NOERROR" : "status: SERVFAIL"), std::string::npos)
        << c.value << " " << c.upstream << "\n"
        << out;
    EXPECT_EQ(StopWithSignal(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace ombrix::e2e
