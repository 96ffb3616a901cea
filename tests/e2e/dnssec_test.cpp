// DNSSEC through the built ombrix-dns: knotd signs two zones, an unbound validates them with trust
// anchors the test wrote (so AD is real, and one zone is bogus), and the proxy forwards to that
// unbound. Each client must get what it asked for whatever others asked before: signatures with
// DO only, never bogus data without CD, AD only when it asked with DO or AD; and delv, which
// validates by itself, must find the answers complete.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>

#include "e2e/server_fixture.h"
#include "support/signed_zones.h"

namespace ombrix::e2e {
namespace {

// What dig printed, reduced to what these tests look at.
struct DigView {
  std::string status;
  std::set<std::string> flags;  // header flags: qr, aa, rd, ra, ad, cd
  bool rrsig = false;
  std::string text;
};

DigView Read(const std::string& out) {
  DigView v;
  v.text = out;
  if (auto p = out.find("status: "); p != std::string::npos) {
    v.status = out.substr(p + 8, out.find(',', p) - p - 8);
  }
  if (auto p = out.find(";; flags: "); p != std::string::npos) {
    std::istringstream words(out.substr(p + 10, out.find(';', p + 10) - p - 10));
    for (std::string w; words >> w;) v.flags.insert(w);
  }
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l[0] != ';' && l.find("\tRRSIG\t") != std::string::npos) v.rrsig = true;
  }
  return v;
}

// A query: the dig options that set DO, AD and CD.
struct Ask {
  bool do_bit = false, ad = false, cd = false;
};

std::vector<std::string> DigFlags(const Ask& a) {
  return {a.do_bit ? "+dnssec" : "+nodnssec", a.ad ? "+adflag" : "+noadflag", a.cd ? "+cdflag" : "+nocdflag"};
}

// Both roads a query can take through the proxy: a UDP query of the common shape (no EDNS
// options, so no cookie) is answered from the packed cache entry; over TCP the full chain answers.
struct Road {
  const char* name;
  const char* option;
};
const Road kRoads[] = {{"packed", "+nocookie"}, {"full", "+tcp"}};

class DnssecE2E : public ServerE2E {
 protected:
  static void SetUpTestSuite() {
    ServerE2E::SetUpTestSuite();
    zones = new testing::SignedZones();
  }
  static void TearDownTestSuite() {
    delete zones;
    zones = nullptr;
    ServerE2E::TearDownTestSuite();
  }
  void StartProxy() { StartUpstream("udp://" + zones->ValidatorAddr(), {"--mode", "normal"}); }
  DigView Query(const Road& road, const Ask& a, const std::string& name, const std::string& type) {
    std::vector<std::string> args = DigFlags(a);
    args.insert(args.end(), {road.option, name, type});
    return Read(Dig(args));
  }

  static inline testing::SignedZones* zones = nullptr;
};

// Every order of DO and no-DO for one name, each query after the first answered from the cache:
// signatures exactly for DO, AD exactly for DO or AD (the first no-DO query asks with AD, so the
// entry the others share was fetched with it).
TEST_F(DnssecE2E, EveryClientGetsItsOwnViewWhateverCameFirst) {
  struct Sequence {
    const char* name;
    const char* type;
    std::vector<Ask> asks;
  };
  const Sequence sequences[] = {
      {"www.sec.test", "A", {{false, true}, {true, false}, {false, false}, {true, true}, {false, true}}},
      {"txt.sec.test", "TXT", {{true, false}, {false, true}, {true, true}, {false, false}, {true, false}}},
      {"sec.test", "SOA", {{false, true}, {false, false}, {true, false}, {true, false}}},
  };
  for (const Road& road : kRoads) {
    StartProxy();
    for (const Sequence& s : sequences) {
      for (size_t i = 0; i < s.asks.size(); ++i) {
        const Ask& a = s.asks[i];
        const DigView v = Query(road, a, s.name, s.type);
        SCOPED_TRACE(std::string(road.name) + " " + s.name + " query " + std::to_string(i));
        EXPECT_EQ(v.status, "NOERROR") << v.text;
        EXPECT_EQ(v.rrsig, a.do_bit) << v.text;
        EXPECT_EQ(v.flags.count("ad"), a.do_bit || a.ad ? 1u : 0u) << v.text;
      }
    }
  }
}

// An answer fetched with checking disabled is bogus data as far as a checking client knows: it
// gets SERVFAIL, from the upstream or the cache, however the bogus answer was asked for.
TEST_F(DnssecE2E, CheckingDisabledAnswersNeverReachCheckingClients) {
  for (const Road& road : kRoads) {
    StartProxy();
    for (bool do_bit : {false, true}) {
      SCOPED_TRACE(std::string(road.name) + (do_bit ? " DO" : ""));
      const Ask unchecked{do_bit, true, true}, checked{do_bit, true, false};
      for (int round = 0; round < 2; ++round) {  // the second round is answered from the cache
        DigView v = Query(road, unchecked, "www.bogus.test", "A");
        EXPECT_EQ(v.status, "NOERROR") << v.text;
        EXPECT_NE(v.text.find("192.0.2.80"), std::string::npos) << v.text;
        EXPECT_EQ(v.rrsig, do_bit) << v.text;
        EXPECT_EQ(v.flags.count("ad"), 0u) << v.text;
        EXPECT_EQ(v.flags.count("cd"), 1u) << v.text;

        v = Query(road, checked, "www.bogus.test", "A");
        EXPECT_EQ(v.status, "SERVFAIL") << v.text;
        EXPECT_EQ(v.text.find("192.0.2.80"), std::string::npos) << v.text;
      }
    }
    // The good zone with CD is still good data, and a later checking client gets its AD.
    EXPECT_NE(Query(road, {false, false, true}, "www.sec.test", "A").text.find("192.0.2.80"),
              std::string::npos);
    const DigView v = Query(road, {true, false, false}, "www.sec.test", "A");
    EXPECT_EQ(v.flags.count("ad"), 1u) << v.text;
    EXPECT_TRUE(v.rrsig) << v.text;
  }
}

// delv asks with DO and CD and checks every signature itself, up to the trust anchor; the cache
// was filled by clients without DO first, which is when a proxy that mixes the two fails it.
TEST_F(DnssecE2E, DelvValidatesAnswersThroughTheProxy) {
  StartProxy();
  for (const char* name : {"www.sec.test", "sec.test"}) {
    (void)Dig({"+nodnssec", name, "A"});
    (void)Dig({"+nodnssec", "+cdflag", name, "A"});
  }
  (void)Dig({"+nodnssec", "sec.test", "DNSKEY"});
  struct Case {
    const char* name;
    const char* type;
    const char* verdict;
  };
  for (const Case& c :
       {Case{"www.sec.test", "A", "; fully validated"}, Case{"sec.test", "DNSKEY", "; fully validated"},
        Case{"nx.sec.test", "A", "; negative response, fully validated"}}) {
    // Twice: fetched, then from the cache.
    for (int round = 0; round < 2; ++round) {
      const std::string out = testing::RunTool({"delv", "@127.0.0.1", "-p", std::to_string(port_), "-a",
                                                zones->DelvAnchorFile(), "+root=sec.test", c.name, c.type});
      EXPECT_NE(out.find(c.verdict), std::string::npos) << c.name << " round " << round << ":\n" << out;
      if (round == 1 && std::string(c.type) == "A") std::cout << out;
    }
  }
}

}  // namespace
}  // namespace ombrix::e2e
