// The packed UDP path against the full chain: random streams of queries go through both, and
// whenever the packed path answers, its bytes must be the ones the full path sends.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "cache/cache.h"
#include "cache/clock.h"
#include "dns/fakeip/pool.h"
#include "dns/fakeip/skipper.h"
#include "dns/resolver/policy.h"
#include "dns/resolver/resolver.h"
#include "dns/resolver_fakes.h"
#include "dns/server/server.h"
#include "dns/server/service.h"
#include "dns/server_test_util.h"
#include "dns/upstream/rcode.h"
#include "support/daemon.h"

namespace ombrix::dns {
namespace {

using dnsmsg::Message;
using dnsmsg::RR;
using namespace std::chrono_literals;

// Keeps the one reply of a request as bytes.
class CaptureWriter final : public ResponseWriter {
 public:
  asio::awaitable<Error> WriteMsg(const Message& msg) override {
    wire.clear();
    Error err = msg.Pack(wire);
    ++writes;
    co_return err;
  }
  asio::awaitable<Error> WritePacked(std::string_view w) override {
    wire.assign(w);
    ++writes;
    co_return Error{};
  }
  std::string RemoteAddr() const override { return "127.0.0.1:5353"; }
  std::string wire;
  int writes = 0;
};

RR Rec(const dnsmsg::Name& name, uint16_t type, uint32_t ttl, dnsmsg::RData data) {
  return RR{name, type, dnsmsg::kClassINET, ttl, std::move(data)};
}

dnsmsg::Name Sub(std::string_view label, const dnsmsg::Name& parent) {
  std::string wire(1, static_cast<char>(label.size()));
  wire.append(label);
  wire.append(parent.Wire());
  return dnsmsg::Name::FromWire(std::move(wire));
}

std::string FirstLabel(const dnsmsg::Name& n) {
  std::string first = n.ToText().substr(0, n.ToText().find('.'));
  for (auto& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return first;
}

bool WantsDo(const Message& m) {
  const auto* opt = m.IsEdns0();
  return opt && opt->Do();
}

// What a validating upstream answers for a signed name ("sec") and for one whose signatures do not
// check ("bogus"): signatures only with DO, AD only for a request with DO or AD and checking on,
// and the bogus data only with checking disabled.
MsgPtr ValidatingReply(const Message& q, std::string_view first) {
  const dnsmsg::Question& qq = q.question.front();
  auto m = std::make_shared<Message>();
  m->SetReply(q);
  m->recursion_available = true;
  if (first == "bogus" && !q.checking_disabled) {
    m->rcode = dnsmsg::kRcodeServerFailure;
    return m;
  }
  m->answer = {Rec(qq.name, dnsmsg::kTypeTXT, 300, dnsmsg::rdata::TXT{{std::string(first)}})};
  if (WantsDo(q)) {
    m->answer.push_back(Rec(qq.name, dnsmsg::kTypeRRSIG, 300, dnsmsg::rdata::Raw{std::string(40, '\x5a')}));
  }
  m->authenticated_data = first == "sec" && !q.checking_disabled && (WantsDo(q) || q.authenticated_data);
  return m;
}

// An upstream with replies of many shapes, chosen by the first label of the question (any case);
// owner names keep the question's letter case, as a server that echoes it would.
MsgPtr UpstreamReply(const Message& q, uint8_t marker) {
  const dnsmsg::Question& qq = q.question.front();
  const dnsmsg::Name& n = qq.name;
  const std::string first = FirstLabel(n);
  if (first == "sec" || first == "bogus") return ValidatingReply(q, first);
  auto m = std::make_shared<Message>();
  m->SetReply(q);
  m->recursion_available = true;
  const dnsmsg::rdata::A addr{{10, 0, marker, static_cast<uint8_t>(qq.qtype)}};
  auto soa = Rec(Sub("zone", n), dnsmsg::kTypeSOA, 900,
                 dnsmsg::rdata::SOA{Sub("ns", n), Sub("host", n), 7, 3600, 600, 86400, 50});
  if (first == "multi") {
    m->answer = {Rec(n, dnsmsg::kTypeA, 300, addr),
                 Rec(n, dnsmsg::kTypeA, 60, dnsmsg::rdata::A{{10, 1, 1, 1}}),
                 Rec(n, dnsmsg::kTypeA, 200, dnsmsg::rdata::A{{10, 1, 1, 2}})};
    m->ns = {Rec(n, dnsmsg::kTypeNS, 3600, dnsmsg::rdata::NameRD{Sub("ns1", n)}),
             Rec(n, dnsmsg::kTypeNS, 7200, dnsmsg::rdata::NameRD{Sub("ns2", n)})};
    m->extra = {Rec(Sub("ns1", n), dnsmsg::kTypeA, 10, addr), Rec(Sub("ns2", n), dnsmsg::kTypeA, 4000, addr)};
  } else if (first == "cname") {
    const auto target = Sub("target", n);
    m->answer = {Rec(n, dnsmsg::kTypeCNAME, 100, dnsmsg::rdata::NameRD{target}),
                 Rec(target, dnsmsg::kTypeA, 40, addr)};
  } else if (first == "nx") {
    m->rcode = dnsmsg::kRcodeNameError;
    m->ns = {soa};
  } else if (first == "big") {
    for (int i = 0; i < 40; ++i)
      m->answer.push_back(
          Rec(n, dnsmsg::kTypeTXT, 120 + i, dnsmsg::rdata::TXT{{std::string(30, 'a' + i % 26)}}));
  } else if (first == "fail") {
    // Cached for 5 s whatever its records say: TTLs below that must not grow as it counts down.
    m->rcode = dnsmsg::kRcodeServerFailure;
    soa.ttl = 2;
    m->ns = {soa};
  } else if (first == "zero") {
    m->answer = {Rec(n, dnsmsg::kTypeA, 0, addr)};
  } else if (first == "empty") {
    // NOERROR without records: never cached
  } else if (first == "flags") {
    m->authenticated_data = true;
    m->zero = true;
    m->truncated = true;
    m->answer = {Rec(n, dnsmsg::kTypeA, 30, addr)};
  } else if (qq.qtype == dnsmsg::kTypeMX) {
    const auto mail = Sub("mail", n);
    m->answer = {Rec(n, dnsmsg::kTypeMX, 600, dnsmsg::rdata::MX{10, mail})};
    m->extra = {Rec(mail, dnsmsg::kTypeA, 30, addr)};
  } else if (qq.qtype == dnsmsg::kTypeAAAA) {
    dnsmsg::rdata::AAAA six;
    six.addr[15] = marker;
    m->answer = {Rec(n, dnsmsg::kTypeAAAA, 120, six)};
  } else if (qq.qtype == dnsmsg::kTypeA) {
    m->answer = {Rec(n, dnsmsg::kTypeA, 300, addr)};
  } else {
    m->ns = {soa};
  }
  // An upstream's own OPT record, which the cache must not keep.
  if (marker == 2) m->extra.push_back(dnsmsg::NewOpt(4096, true));
  return m;
}

std::shared_ptr<testing::FakeClient> Upstream(const std::string& addr, uint8_t marker) {
  return std::make_shared<testing::FakeClient>(
      addr, testing::Answer([marker](const Message& q) { return UpstreamReply(q, marker); }));
}

std::shared_ptr<Resolver> NewTestResolver() {
  auto r = std::make_shared<Resolver>();
  r->main = {Upstream("fake://main", 1)};
  auto trie = std::make_shared<domain::DomainTrie<ClientGroup>>();
  EXPECT_FALSE(trie->Insert("+.pol.test", ClientGroup{Upstream("fake://policy", 2)}));
  EXPECT_FALSE(trie->Insert("+.blk.test", ClientGroup{*NewRcodeClient("refused")}));
  trie->Optimize();
  r->policy.push_back(std::make_shared<DomainTriePolicy>(trie));
  r->cache = cache::NewLruExpiringCache<CacheEntryPtr>(cache::WithSize(4096));
  return r;
}

struct Mode {
  const char* name;
  DnsMode mode;
  bool ipv6;
  bool pool6;
};

std::shared_ptr<const ResolverEnhancer> NewTestEnhancer(const Mode& m) {
  EnhancerConfig c;
  c.enhanced_mode = m.mode;
  c.ipv6 = m.ipv6;
  c.fake_ip_pool = *dns::fakeip::Pool::New({*netip::IpPrefix::Parse("198.18.0.1/16"), 0, false});
  if (m.pool6) c.fake_ip_pool6 = *dns::fakeip::Pool::New({*netip::IpPrefix::Parse("fc00::/18"), 0, false});
  c.fake_ip_skipper = *dns::fakeip::BuildSkipper(
      std::span<const std::string_view>(dns::fakeip::kDefaultFakeIpFilter), "blacklist");
  c.fake_ip_ttl = 3;
  return NewEnhancer(c);
}

// A random query as a client would send it, now and then in a shape the packed path leaves alone.
std::string RandomQuery(std::mt19937& rng) {
  static const std::vector<std::string> kNames = {
      "a.test.",
      "multi.test.",
      "cname.test.",
      "nx.test.",
      "big.test.",
      "fail.test.",
      "zero.test.",
      "empty.test.",
      "flags.test.",
      "x.pol.test.",
      "host.lan.",
      "time.a.com.",
      ".",
      "a\\.b.test.",
      "sec.test.",
      "bogus.test.",
      "sec.test.",
      "bogus.test.",
      "x.blk.test.",
      "4.0.18.198.in-addr.arpa.",
      "9.9.18.198.in-addr.arpa.",
  };
  static const std::vector<uint16_t> kTypes = {
      dnsmsg::kTypeA,     dnsmsg::kTypeA,    dnsmsg::kTypeAAAA,  dnsmsg::kTypeMX, dnsmsg::kTypeTXT,
      dnsmsg::kTypeHTTPS, dnsmsg::kTypeSVCB, dnsmsg::kTypeCNAME, dnsmsg::kTypeNS, dnsmsg::kTypePTR};
  static const std::vector<int> kSizes = {-1, -1, 0, 100, 512, 1232, 4096};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  std::string text = kNames[pick(kNames.size())];
  // Letter case matters to the cache; a few spellings per name keep hits frequent.
  const unsigned spelling = rng() % 3;
  for (size_t i = 0; i < text.size(); ++i) {
    if (spelling != 0 && (i + spelling) % 3 == 0) text[i] = static_cast<char>(std::toupper(text[i]));
  }
  Message m;
  m.id = static_cast<uint16_t>(rng());
  m.recursion_desired = rng() % 4 != 0;
  m.checking_disabled = rng() % 8 == 0;  // a key of its own: rarer, so that hits stay frequent
  m.authenticated_data = rng() % 4 == 0;
  m.zero = rng() % 8 == 0;
  m.truncated = rng() % 8 == 0;
  m.question.push_back({*dnsmsg::Name::FromText(text), kTypes[pick(kTypes.size())],
                        rng() % 10 == 0 ? uint16_t{dnsmsg::kClassCHAOS} : uint16_t{dnsmsg::kClassINET}});
  const int size = kSizes[pick(kSizes.size())];
  if (size >= 0) {
    RR opt = dnsmsg::NewOpt(static_cast<uint16_t>(size), rng() % 2 == 0);
    if (rng() % 10 == 0) opt.ttl |= 0x01000000;  // an extended rcode bit, echoed by fake answers
    if (rng() % 10 == 0) std::get<dnsmsg::rdata::OPT>(opt.data).options.push_back({10, "12345678"});
    m.extra.push_back(std::move(opt));
  }
  if (rng() % 20 == 0) m.opcode = dnsmsg::kOpcodeNotify;
  m.compress = rng() % 10 == 0;  // the packed path reads no compressed names
  std::string wire = *m.Pack();
  if (rng() % 20 == 0) wire.append("\x00\x01", 2);  // trailing bytes, ignored by the decoder
  return wire;
}

// The full path: admission, then the handler as a task, with every background task run out.
std::string FullReply(ListenerPairHandler& h, std::string_view wire) {
  Admission a = Admit(wire);
  std::string out;
  if (a.kind == Admission::kReply) {
    (void)a.reply.Pack(out);
    return out;
  }
  if (a.kind != Admission::kServe) return out;
  CaptureWriter w;
  asio::io_context io;
  asio::co_spawn(io, h.ServeDns(w, std::move(a.request)), asio::detached);
  io.run();
  EXPECT_EQ(w.writes, 1);
  return w.wire;
}

// What a client must see of DNSSEC whichever path answered and whatever the cache held: signatures
// exactly when it asked with DO, never the bogus data while checking is on, and AD only when it
// asked with DO or AD. Only for replies that came through the resolver.
void CheckDnssecView(const Mode& mode, const std::string& query_wire, const std::string& reply_wire, int i) {
  Message q, r;
  if (Message::Unpack(query_wire, q) || Message::Unpack(reply_wire, r) || r.question.empty()) return;
  const std::string first = FirstLabel(q.question[0].name);
  if (first != "sec" && first != "bogus") return;
  const uint16_t t = q.question[0].qtype;
  const bool address = t == dnsmsg::kTypeA || t == dnsmsg::kTypeAAAA;
  if (mode.mode == kDnsFakeIp && (address || t == dnsmsg::kTypeSVCB || t == dnsmsg::kTypeHTTPS)) return;
  if (!mode.ipv6 && t == dnsmsg::kTypeAAAA) return;
  if (r.rcode == dnsmsg::kRcodeFormatError || r.rcode == dnsmsg::kRcodeNotImplemented) return;

  const bool signed_reply = std::any_of(r.answer.begin(), r.answer.end(),
                                        [](const RR& rr) { return rr.type == dnsmsg::kTypeRRSIG; });
  if (!WantsDo(q)) {
    EXPECT_FALSE(signed_reply) << "query " << i << ": signatures without DO";
  } else if (!r.answer.empty()) {
    EXPECT_TRUE(signed_reply) << "query " << i << ": no signatures with DO";
  }
  if (first == "bogus" && !q.checking_disabled) {
    EXPECT_EQ(r.rcode, dnsmsg::kRcodeServerFailure) << "query " << i << ": bogus data with checking on";
    EXPECT_TRUE(r.answer.empty()) << i;
  }
  if (r.authenticated_data) {
    EXPECT_TRUE(WantsDo(q) || q.authenticated_data)
        << "query " << i << ": AD to a client that asked without DO or AD";
    EXPECT_FALSE(q.checking_disabled) << "query " << i << ": AD on data fetched with checking disabled";
  }
}

// What any reply may claim, whichever path made it: AD only where the upstream set it (the
// "flags" name, and the signed "sec" zone, whose AD CheckDnssecView judges), and an answer without records
// only with a SOA, except where the upstream gave none ("empty") or the listener answered an error.
void CheckClaims(const Message& reply) {
  if (reply.question.empty()) return;
  const std::string name = reply.question[0].name.ToText();
  auto first_label = [&](std::string_view l) {
    return name.size() > l.size() && name[l.size()] == '.' &&
           std::equal(l.begin(), l.end(), name.begin(), [](char a, char b) { return a == std::tolower(b); });
  };
  if (!first_label("flags") && !first_label("sec")) {
    EXPECT_FALSE(reply.authenticated_data) << reply.question[0].ToText();
  }
  if ((reply.rcode == dnsmsg::kRcodeSuccess || reply.rcode == dnsmsg::kRcodeNameError) &&
      reply.answer.empty() && !first_label("empty")) {
    EXPECT_FALSE(reply.ns.empty()) << reply.question[0].ToText();
  }
}

class PackedReplyDiff : public ::testing::TestWithParam<Mode> {};

TEST_P(PackedReplyDiff, SameBytesAsTheFullPath) {
  const Mode mode = GetParam();
  log::SetLevel(log::LogLevel::kSilent);
  cache::ScopedFakeClock clock(cache::WallClock::time_point(std::chrono::seconds(1'800'000'000)) + 300ms);
  auto enhancer = NewTestEnhancer(mode);
  auto server = std::make_shared<ListenerPair>(NewChainService(NewTestResolver(), enhancer));
  ListenerPairHandler udp(server, true), tcp(server, false);

  std::mt19937 rng(20261217);
  std::map<std::string, int> packed_by_type;
  int packed = 0, total = 0, packed_signed = 0;
  const std::vector<std::chrono::milliseconds> steps = {0ms, 0ms, 0ms, 100ms, 700ms, 1s, 5s, 61s, 400s};
  for (int i = 0; i < 6000; ++i) {
    clock.Advance(steps[rng() % steps.size()] / 32);
    if (i == 3000)
      server->SetService(NewChainService(NewTestResolver(), enhancer));  // a rebuild: empty cache
    const std::string wire = RandomQuery(rng);
    std::string fast;
    const bool used = udp.TryPackedReply(wire, fast);
    std::string tcp_out;
    EXPECT_FALSE(tcp.TryPackedReply(wire, tcp_out));
    const std::string full = FullReply(udp, wire);
    CheckDnssecView(mode, wire, full, i);
    ++total;
    Message reply;
    if (!full.empty()) {
      ASSERT_FALSE(Message::Unpack(full, reply)) << i;
      CheckClaims(reply);
    }
    if (!used) continue;
    ++packed;
    ASSERT_FALSE(full.empty()) << i;
    ++packed_by_type[dnsmsg::TypeToString(reply.question[0].qtype)];
    packed_signed += std::any_of(reply.answer.begin(), reply.answer.end(),
                                 [](const RR& rr) { return rr.type == dnsmsg::kTypeRRSIG; });
    ASSERT_EQ(fast, full) << "query " << i << ": " << reply.question[0].ToText();
  }
  // The comparison means something only when the packed path answered often, and in every way
  // (a name's hits are spread over up to four entries: with and without DO, with and without CD,
  // and the blocked and reverse names never take it).
  EXPECT_GT(packed, total / 20) << packed << " of " << total;
  for (const char* t : {"A", "AAAA", "MX", "HTTPS", "NS"}) EXPECT_GT(packed_by_type[t], 10) << t;
  EXPECT_GT(packed_signed, 5);
  log::SetLevel(log::LogLevel::kInfo);
}

INSTANTIATE_TEST_SUITE_P(Modes, PackedReplyDiff,
                         ::testing::Values(Mode{"normal", kDnsNormal, false, false},
                                           Mode{"normal_ipv6", kDnsNormal, true, false},
                                           Mode{"fakeip", kDnsFakeIp, false, false},
                                           Mode{"fakeip_ipv6", kDnsFakeIp, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hits answered from the packed path are ordinary hits: a rebuilt chain starts with an empty cache,
// a stale entry goes through the full path (TTL 1 and one refresh), and the debug line of a hit
// keeps hits on the full path.
TEST(PackedReply, FollowsTheResolversCache) {
  cache::ScopedFakeClock clock(cache::WallClock::time_point(std::chrono::seconds(1'800'000'000)));
  auto enhancer = NewTestEnhancer({"normal", kDnsNormal, false, false});
  auto resolver = NewTestResolver();
  auto server = std::make_shared<ListenerPair>(NewChainService(resolver, enhancer));
  ListenerPairHandler udp(server, true);
  const std::string wire =
      ombrix::testing::PackOrDie(ombrix::testing::MakeQuery("a.test.", dnsmsg::kTypeA, 7, 1232));
  std::string out;

  EXPECT_FALSE(udp.TryPackedReply(wire, out));  // miss
  (void)FullReply(udp, wire);
  ASSERT_TRUE(udp.TryPackedReply(wire, out));
  clock.Advance(100s);
  ASSERT_TRUE(udp.TryPackedReply(wire, out));
  Message m;
  ASSERT_FALSE(Message::Unpack(out, m));
  ASSERT_EQ(m.answer.size(), 1u);
  EXPECT_EQ(m.answer[0].ttl, 200u);
  EXPECT_EQ(m.id, 7);
  ASSERT_NE(m.IsEdns0(), nullptr);
  EXPECT_EQ(m.IsEdns0()->UdpSize(), 1232);

  log::SetLevel(log::LogLevel::kDebug);
  EXPECT_FALSE(udp.TryPackedReply(wire, out));
  log::SetLevel(log::LogLevel::kInfo);

  clock.Advance(201s);  // stale
  auto* main = static_cast<testing::FakeClient*>(resolver->main[0].get());
  const int calls = main->Calls();
  EXPECT_FALSE(udp.TryPackedReply(wire, out));
  ASSERT_FALSE(Message::Unpack(FullReply(udp, wire), m));
  EXPECT_EQ(m.answer[0].ttl, 1u);
  EXPECT_EQ(main->Calls(), calls + 1);  // the refresh
  ASSERT_TRUE(udp.TryPackedReply(wire, out));

  server->SetService(NewChainService(NewTestResolver(), enhancer));
  EXPECT_FALSE(udp.TryPackedReply(wire, out));
}

// A name whose policy names only rcode:// upstreams gets that rcode in every mode and for every
// type: no fake address, no empty answer stands in for it; both paths agree, AD clear.
TEST(PackedReply, PolicyRcodeBlocksInEveryMode) {
  for (const Mode& mode : {Mode{"normal", kDnsNormal, false, false}, Mode{"fakeip", kDnsFakeIp, false, false},
                           Mode{"fakeip_ipv6", kDnsFakeIp, true, true}}) {
    auto server = std::make_shared<ListenerPair>(NewChainService(NewTestResolver(), NewTestEnhancer(mode)));
    ListenerPairHandler udp(server, true);
    for (uint16_t type : {dnsmsg::kTypeA, dnsmsg::kTypeAAAA, dnsmsg::kTypeHTTPS, dnsmsg::kTypeMX}) {
      SCOPED_TRACE(std::string(mode.name) + " " + dnsmsg::TypeToString(type));
      auto q = ombrix::testing::MakeQuery("www.blk.test.", type, 99, 1232);
      q.authenticated_data = true;
      const std::string wire = ombrix::testing::PackOrDie(q);
      std::string fast;
      const bool used = udp.TryPackedReply(wire, fast);
      const std::string full = FullReply(udp, wire);
      if (used) {
        EXPECT_EQ(fast, full);
      }
      Message m;
      ASSERT_FALSE(Message::Unpack(full, m));
      EXPECT_EQ(m.rcode, dnsmsg::kRcodeRefused);
      EXPECT_TRUE(m.answer.empty());
      EXPECT_FALSE(m.authenticated_data);
      EXPECT_EQ(m.id, 99);
    }
  }
}

// The fake answer keeps its info line on the packed path.
TEST(PackedReply, FakeAnswerWritesItsInfoLine) {
  auto enhancer = NewTestEnhancer({"fakeip", kDnsFakeIp, false, false});
  auto server = std::make_shared<ListenerPair>(NewChainService(NewTestResolver(), enhancer));
  ListenerPairHandler udp(server, true);
  ombrix::testing::LogCapture logs;
  std::string out;
  ASSERT_TRUE(udp.TryPackedReply(
      ombrix::testing::PackOrDie(ombrix::testing::MakeQuery("Host1.example.com.", dnsmsg::kTypeA)), out));
  const auto ip = enhancer->fake_ip_pool->Lookup("host1.example.com");
  const auto lines = logs.Drain();
  ASSERT_EQ(std::count(lines.begin(), lines.end(), "[DNS] Host1.example.com -> fake-ip " + ip.String()), 1);
}

// Over real sockets, with several loops answering from the packed path at once while rebuilds swap
// the service: every query gets the reply for its own ID and name.
TEST(PackedReply, LoopsAnswerWhileTheChainIsRebuilt) {
  auto enhancer = NewTestEnhancer({"fakeip", kDnsFakeIp, false, false});
  ListenerHost host(ListenerHostOptions{std::make_shared<async::Runtime>(3), UdpScaling::kSharedSocket, {}});
  const std::string addr = "127.0.0.1:" + std::to_string(ombrix::testing::FreeLoopbackPort());
  auto lc = std::make_shared<ombrix::testing::TestListenConfig>();
  host.ReCreateServer(addr, lc, NewChainService(NewTestResolver(), enhancer));
  host.CurrentPair()->WaitBound();
  const uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      ombrix::testing::UdpClient client(port);
      for (int i = 0; i < 300; ++i) {
        // Cache hits (after the first miss of each rebuilt chain) and fake answers, mixed.
        const bool hit = i % 2 == 0;
        const std::string name = hit ? "a.test." : "f" + std::to_string(i % 7) + ".example.com.";
        const auto id = static_cast<uint16_t>(c * 1000 + i);
        auto reply =
            client.Exchange(ombrix::testing::MakeQuery(name, hit ? dnsmsg::kTypeMX : dnsmsg::kTypeA, id));
        if (!reply) continue;  // a lost datagram, not a wrong answer
        ++answered;
        if (reply->id != id || reply->question.empty() || reply->question[0].name.ToText() != name ||
            reply->answer.empty())
          ++wrong;
      }
    });
  }
  for (int k = 0; k < 20; ++k) {
    host.ReCreateServer(addr, lc, NewChainService(NewTestResolver(), enhancer));  // same address: a swap
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 1000);
}

}  // namespace
}  // namespace ombrix::dns
