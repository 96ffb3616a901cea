// The encrypted clients against real, independent servers: unbound (local data), and dnsdist and
// Knot Resolver in front of the knotd fixture. Certificates come from the test CA, which the
// process trusts through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <thread>

#include "async/runtime.h"
#include "dns/dns_test_util.h"
#include "dns/upstream/doh.h"
#include "dns/upstream/dot.h"
#include "dnsmsg/util.h"
#include "support/ask.h"
#include "support/dns_peers.h"
#include "support/knotd.h"

namespace ombrix::dns {
namespace {

using namespace std::chrono_literals;
using testing::TestCa;
using testutil::QueryPtr;
using testutil::RunSync;

class EncryptedPeers : public ::testing::Test {
 protected:
  // Builds the servers shared by the whole suite. The CA is fetched first so that it exists before
  // any server gets a certificate. Knotd must come before the Dnsdist and Kresd fixtures, because
  // each of them is given its address.
  static void SetUpTestSuite() {
    TestCa::Get();
    knotd = new testing::Knotd();
    unbound = new testing::Unbound();
    dnsdist = new testing::Dnsdist(knotd->Addr());
    kresd = new testing::Kresd(knotd->Addr());
  }
  // Deletes the servers in the reverse order of creation, so the two forwarders go before the
  // Knotd they point at.
  static void TearDownTestSuite() {
    delete kresd;
    delete dnsdist;
    delete unbound;
    delete knotd;
  }

  // Runs one query on the runtime's next executor and waits for its result. The defaults ask for
  // the A record of a.test. with a fixed id.
  MsgResult Ask(const ClientPtr& c, const std::string& name = "a.test.", uint16_t id = 0x3131) {
    return ombrix::testing::Ask(rt_.Next(), *c, QueryPtr(name, dnsmsg::kTypeA, id));
  }
  // Sends n queries to the same client at the same time, so that connection pooling and sharing
  // are exercised rather than a single connection in sequence.
  std::vector<MsgResult> AskAtOnce(const ClientPtr& c, int n) {
    return ombrix::testing::AskAtOnce(rt_, *c, n);
  }
  // Folds a result into one string: the error text if there is an error, otherwise the message's
  // log form. A single EXPECT_EQ then catches both a failure and a wrong answer, and prints
  // whichever occurred.
  static std::string Text(const MsgResult& r) {
    return r.err ? r.err.Text() : dnsmsg::MsgToLogString(*r.msg);
  }

  static testing::Knotd* knotd;
  static testing::Unbound* unbound;
  static testing::Dnsdist* dnsdist;
  static testing::Kresd* kresd;
  // Each test gets its own four-thread runtime; only the servers are shared across the suite.
  async::Runtime rt_{4};
};
testing::Knotd* EncryptedPeers::knotd = nullptr;
testing::Unbound* EncryptedPeers::unbound = nullptr;
testing::Dnsdist* EncryptedPeers::dnsdist = nullptr;
testing::Kresd* EncryptedPeers::kresd = nullptr;

TEST_F(EncryptedPeers, DoTAnswersFromEveryServer) {
  struct Case {
    const char* what;
    std::string addr;
  } cases[] = {{"unbound", unbound->TlsAddr()}, {"dnsdist", dnsdist->TlsAddr()}, {"kresd", kresd->TlsAddr()}};
  for (const auto& c : cases) {
    auto cl = NewDoTClient(c.addr, nullptr, {});
    auto r = Ask(cl, "a.test.", 0x5151);
    EXPECT_EQ(Text(r), "[192.0.2.1] A") << c.what;
    // The id is checked only when a message came back; on failure, the Text comparison above has
    // already reported the problem.
    if (r.msg) {
      EXPECT_EQ(r.msg->id, 0x5151) << c.what;
    }
    // Pooled reuse: the following queries, one after another and then at once, need few new
    // connections; a later connection resumes the first one's session.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Text(Ask(cl)), "[192.0.2.1] A") << c.what;
    // The first query and the three that follow it ran one after another, so all four share a
    // single handshake on the pooled connection.
    EXPECT_EQ(cl->GetStats().handshakes, 1) << c.what;
    for (const auto& a : AskAtOnce(cl, 16)) EXPECT_EQ(Text(a), "[192.0.2.1] A") << c.what;
    const auto stats = cl->GetStats();
    // Sixteen concurrent queries open at most one connection each, and the earlier connection
    // makes one more, giving the bound of 17.
    EXPECT_LE(stats.handshakes, 17) << c.what;
    // Each dialled connection completed exactly one handshake, so the dials and handshakes
    // counters stay equal.
    EXPECT_EQ(stats.dials, stats.handshakes) << c.what;
    // However many connections the burst opened, the pool keeps at most kMaxIdle of them once the
    // burst is over.
    EXPECT_LE(cl->Idle(), DoTClient::kMaxIdle);
    // Drops the pooled connections, so the next query must dial again; the resumed counter then
    // shows that the new connection reused the earlier TLS session.
    cl->ResetConnection();
    EXPECT_EQ(Text(Ask(cl)), "[192.0.2.1] A") << c.what;
    EXPECT_GE(cl->GetStats().resumed, 1) << c.what;
  }
  // knotd's answers come through the two forwarders unchanged.
  for (const auto& addr : {dnsdist->TlsAddr(), kresd->TlsAddr()}) {
    auto cl = NewDoTClient(addr, nullptr, {});
    EXPECT_EQ(Text(Ask(cl, "mail.test.")), "[192.0.2.25] A") << addr;
    auto nx = Ask(cl, "nx.test.");
    // NXDOMAIN arrives as a message, not as an error, so this is asserted before nx.msg is
    // dereferenced.
    ASSERT_TRUE(nx.err.ok()) << addr;
    EXPECT_EQ(nx.msg->rcode, dnsmsg::kRcodeNameError) << addr;
  }
}

TEST_F(EncryptedPeers, DoTIdleConnectionsClosedByTheServer) {
  testing::Unbound::Options o;
  o.tcp_idle_timeout_ms = 200;
  // Each test starts its own servers with short idle limits, so the suite-wide servers keep their
  // settings. The sleeps below, 600 ms and 2200 ms, exceed the 200 ms and 1 s limits with margin.
  testing::Unbound quick(o);
  testing::Dnsdist::Options d;
  d.tcp_recv_timeout_s = 1;
  testing::Dnsdist dd(knotd->Addr(), d);
  struct Case {
    const char* what;
    std::string addr;
    std::chrono::milliseconds idle;
  } cases[] = {{"unbound", quick.TlsAddr(), 600ms}, {"dnsdist", dd.TlsAddr(), 2200ms}};
  for (const auto& c : cases) {
    auto cl = NewDoTClient(c.addr, nullptr, {});
    // Four concurrent queries leave several connections idle in the pool.
    for (const auto& a : AskAtOnce(cl, 4)) ASSERT_EQ(Text(a), "[192.0.2.1] A") << c.what;
    const int dials = cl->GetStats().dials;
    ASSERT_GE(cl->Idle(), 1u);
    std::this_thread::sleep_for(c.idle);
    // Every pooled connection is dead by now; the query still succeeds, on a new one.
    auto r = Ask(cl);
    EXPECT_EQ(Text(r), "[192.0.2.1] A") << c.what;
    // Exactly one new dial: the dead pooled connections were set aside rather than failing the
    // query. Afterwards only the fresh connection sits idle.
    EXPECT_EQ(cl->GetStats().dials, dials + 1) << c.what;
    EXPECT_EQ(cl->Idle(), 1u) << c.what;
  }
}

TEST_F(EncryptedPeers, CertificateChecks) {
  auto& ca = TestCa::Get();
  testing::Unbound::Options other;
  // This certificate chains to the trusted CA, but it names other.test and not the address being
  // dialled.
  other.cert = ca.Issue({"other.test"});
  testing::Unbound named(other);
  testing::Unbound::Options self;
  // This certificate names the dialled address, but it is not signed by the trusted CA.
  self.cert = ca.SelfSigned({"dns.test"}, {"127.0.0.1"});
  testing::Unbound unvouched(self);
  using Params = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::string addr;
    Params params;
    bool ok;
  } cases[] = {
      {"certificate for another name", named.TlsAddr(), {}, false},
      {"name-cert-verify names it", named.TlsAddr(), {{"name-cert-verify", "other.test"}}, true},
      {"name-cert-verify with another name", named.TlsAddr(), {{"name-cert-verify", "wrong.test"}}, false},
      {"wrong name with skip-cert-verify",
       named.TlsAddr(),
       {{"name-cert-verify", "wrong.test"}, {"skip-cert-verify", "true"}},
       false},
      {"skip-cert-verify alone", named.TlsAddr(), {{"skip-cert-verify", "true"}}, true},
      {"self-signed", unvouched.TlsAddr(), {}, false},
      {"self-signed, skip-cert-verify=True", unvouched.TlsAddr(), {{"skip-cert-verify", "True"}}, false},
      {"self-signed, skip-cert-verify=true", unvouched.TlsAddr(), {{"skip-cert-verify", "true"}}, true},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh client, so no connection or session carries over from the case
    // before.
    auto r = Ask(NewDoTClient(c.addr, nullptr, c.params));
    if (c.ok) {
      EXPECT_EQ(Text(r), "[192.0.2.1] A") << c.what;
    } else {
      // Only the prefix of the error is checked; the text after it is left open.
      EXPECT_TRUE(r.err.Text().starts_with("tls: failed to verify certificate: "))
          << c.what << ": " << Text(r);
    }
  }
}

TEST_F(EncryptedPeers, DoHAnswersFromEveryServer) {
  struct Case {
    const char* what;
    std::string url;
  } cases[] = {
      {"unbound", unbound->HttpsUrl()}, {"dnsdist", dnsdist->HttpsUrl()}, {"kresd", kresd->HttpsUrl()}};
  for (const auto& c : cases) {
    // No extra parameters, so a successful answer depends on the test CA being trusted through the
    // process environment.
    auto cl = *NewDoHClient(c.url, nullptr, false, {});
    auto r = Ask(cl, "a.test.", 0x5151);
    EXPECT_EQ(Text(r), "[192.0.2.1] A") << c.what;
    if (r.msg) {
      EXPECT_EQ(r.msg->id, 0x5151) << c.what;
    }
    // All three pick HTTP/2 from our offer; every query shares its one connection.
    for (const auto& a : AskAtOnce(cl, 32)) EXPECT_EQ(Text(a), "[192.0.2.1] A") << c.what;
    const auto stats = cl->GetStats();
    // All 32 concurrent queries were multiplexed over the one HTTP/2 connection opened for the
    // first query.
    EXPECT_EQ(stats.http2, 1) << c.what;
    EXPECT_EQ(stats.handshakes, 1) << c.what;
  }
}

TEST_F(EncryptedPeers, DoHOverHttp1ToDnsdist) {
  // dnsdist speaks HTTP/1.1 too when that is all the client offers.
  DoHClient cl(*ParseUrl(dnsdist->HttpsUrl()), {"http/1.1"}, NewDnsDialer(nullptr), false, "");
  // The deleter does nothing because cl lives on the stack; this handle must not outlive it.
  ClientPtr c(&cl, [](DnsClient*) {});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Text(Ask(c, "mail.test.")), "[192.0.2.25] A");
  for (const auto& a : AskAtOnce(c, 8)) EXPECT_EQ(Text(a), "[192.0.2.1] A");
  const auto stats = cl.GetStats();
  EXPECT_EQ(stats.http2, 0);
  // On HTTP/1.1 each of the 8 concurrent queries may need its own connection, plus the first one:
  // at most 9 dials. At least one of the later connections resumed the TLS session.
  EXPECT_LE(stats.dials, 9);
  EXPECT_GE(stats.resumed, 1);
}

TEST_F(EncryptedPeers, DoHCertificateChecks) {
  testing::Unbound::Options other;
  other.cert = TestCa::Get().Issue({"other.test"});
  testing::Unbound named(other);
  using Params = std::map<std::string, std::string>;
  struct Case {
    Params params;
    bool ok;
  } cases[] = {
      {{}, false},
      {{{"name-cert-verify", "other.test"}}, true},
      {{{"name-cert-verify", "wrong.test"}, {"skip-cert-verify", "true"}}, false},
      {{{"skip-cert-verify", "True"}}, false},
      {{{"skip-cert-verify", "true"}}, true},
  };
  for (const auto& c : cases) {
    auto r = Ask(*NewDoHClient(named.HttpsUrl(), nullptr, false, c.params));
    if (c.ok) {
      EXPECT_EQ(Text(r), "[192.0.2.1] A") << ::testing::PrintToString(c.params);
    } else {
      // Unlike the DoT test, this accepts the TLS message anywhere in the error text, not only at
      // its start.
      EXPECT_NE(r.err.Text().find("tls: failed to verify certificate: "), std::string::npos)
          << ::testing::PrintToString(c.params) << ": " << Text(r);
    }
  }
}

}  // namespace
}  // namespace ombrix::dns
