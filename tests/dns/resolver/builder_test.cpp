/*
 * Tests how NewResolver turns a Config into a Resolver. Within one build, clients are shared: a
 * nameserver listed in both main and a policy becomes one client. Entries that differ only in
 * wrapper parameters get separate decorators over one transport client. A later policy for the
 * same pattern replaces an earlier one. The tests also cover how the cache algorithm and size pick
 * the cache, and that a construction error names the first bad group in the order default, policy,
 * fallback. Small helpers build NameServer records and reach a policy group through MatchPolicy on
 * a type-A query.
 */
#include "dns/resolver/builder.h"

#include <gtest/gtest.h>

#include "cache/cache.h"
#include "dns/resolver_fakes.h"
#include "dns/upstream/wrap.h"

namespace ombrix::dns {
namespace {

using namespace testing;  // NOLINT

NameServer Plain(std::string addr, std::map<std::string, std::string> params = {}) {
  return NameServer{"", std::move(addr), std::move(params), false};
}
NameServer Net(std::string net, std::string addr) {
  return NameServer{std::move(net), std::move(addr), {}, false};
}
// The net is "rcode" and the name goes in the address field; ConstructionErrors shows that only
// lowercase known names such as "refused" build.
NameServer Rcode(std::string name) {
  return Net("rcode", std::move(name));
}

// A failed build is recorded as a non-fatal expectation carrying the error text, and nullptr is
// returned so the caller's ASSERT_TRUE(r) stops the test.
std::shared_ptr<Resolver> Build(const Config& c) {
  auto r = NewResolver(c);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? r.value() : nullptr;
}

// Peels Unwrapper layers until a client that is not an Unwrapper is left, so decorated clients can
// be compared by the transport beneath them.
ClientPtr UnwrapAll(ClientPtr c) {
  while (const auto* u = dynamic_cast<const Unwrapper*>(c.get())) c = u->Unwrap();
  return c;
}

// The function-local static empty group lets a name that no policy matches come back as a
// reference to an empty group rather than a null pointer, so callers can check size() directly.
const ClientGroup& PolicyGroup(const Resolver& r, std::string_view name) {
  static const ClientGroup kNone;
  const ClientGroup* g = r.MatchPolicy(*Query(name, dnsmsg::kTypeA));
  return g ? *g : kNone;
}

// The same address without params in main and in a policy gives the very same client object in
// both groups. A resolver built without fallback servers has an empty fallback group.
TEST(ResolverBuilder, SameServerInMainAndPolicyIsOneClient) {
  Config c;
  c.main = {Plain("127.0.0.1:5301")};
  c.policy = {Policy{"example.com", {Plain("127.0.0.1:5301")}}};
  auto r = Build(c);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->main.size(), 1u);
  const auto& g = PolicyGroup(*r, "example.com.");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].get(), r->main[0].get());
  EXPECT_TRUE(r->fallback.empty());
}

// Main carries an ecs param, example.net carries disable-ipv6 and example.com carries none. The
// first two are therefore decorators, distinct from each other and from the bare client.
// Unwrapping either of them lands on the bare policy client itself, and Address() passes through
// the ecs decorator.
TEST(ResolverBuilder, SameTransportWithOtherDecoratorsSharesTheTransport) {
  Config c;
  c.main = {Plain("127.0.0.1:5301", {{"ecs", "1.2.3.0/24"}})};
  c.policy = {Policy{"example.com", {Plain("127.0.0.1:5301")}},
              Policy{"example.net", {Plain("127.0.0.1:5301", {{"disable-ipv6", "true"}})}}};
  auto r = Build(c);
  ASSERT_TRUE(r);
  const ClientPtr& main_client = r->main[0];
  const ClientPtr& bare = PolicyGroup(*r, "example.com.")[0];
  const ClientPtr& no_v6 = PolicyGroup(*r, "example.net.")[0];
  EXPECT_NE(main_client.get(), bare.get());
  EXPECT_NE(no_v6.get(), bare.get());
  // All three stand on the one transport client.
  EXPECT_EQ(UnwrapAll(main_client).get(), bare.get());
  EXPECT_EQ(UnwrapAll(no_v6).get(), bare.get());
  EXPECT_EQ(main_client->Address(), bare->Address());
}

TEST(ResolverBuilder, LaterPolicyForTheSamePatternWins) {
  Config c;
  c.main = {Plain("127.0.0.1:5301")};
  c.policy = {Policy{"+.example.com", {Plain("127.0.0.1:5302")}},
              Policy{"bad..name", {Plain("127.0.0.1:5304")}},
              Policy{"+.example.com", {Plain("127.0.0.1:5303")}}};
  auto r = Build(c);
  ASSERT_TRUE(r);
  const auto& g = PolicyGroup(*r, "www.example.com.");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0]->Address(), "udp://127.0.0.1:5303");
}

// Only the exact lowercase "arc" selects the ARC adapter; "ARC", "lru", the empty string and
// "fifo" all fall back to LRU. A size of 0 stands for the capacity of 4096 used below, and any
// other size is taken as given.
TEST(ResolverBuilder, CacheChoice) {
  using Lru = cache::ExpiringCacheAdapter<cache::LruCache<std::string, CacheEntryPtr>>;
  using Arc = cache::ExpiringCacheAdapter<cache::ArcCache<CacheEntryPtr>>;
  struct Case {
    std::string algorithm;
    int size;
    bool arc;
  } cases[] = {{"arc", 0, true},  {"arc", 10, true}, {"ARC", 0, false},
               {"lru", 0, false}, {"", 0, false},    {"fifo", 3, false}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.cache_algorithm = c.algorithm;
    cfg.cache_max_size = c.size;
    auto cache = cfg.NewCache();
    EXPECT_EQ(dynamic_cast<Arc*>(cache.get()) != nullptr, c.arc) << c.algorithm;
    EXPECT_EQ(dynamic_cast<Lru*>(cache.get()) != nullptr, !c.arc) << c.algorithm;
    // Capacity: the oldest of capacity+1 never-read entries is gone, the newest kept.
    const int capacity = c.size == 0 ? 4096 : c.size;
    auto msg = std::make_shared<const CachedReply>();
    // Writes capacity+1 entries and reads none, so k0 is the one to go under either policy. For
    // example, fifo with size 3 writes k0..k3, k0 is evicted and k3 remains.
    for (int i = 0; i <= capacity; ++i) cache->SetWithExpire("k" + std::to_string(i), msg, {}, 0);
    EXPECT_FALSE(cache->GetWithExpire("k0")) << c.algorithm << " " << c.size;
    EXPECT_TRUE(cache->GetWithExpire("k" + std::to_string(capacity))) << c.algorithm << " " << c.size;
  }
}

// Two builds from the same Config share nothing: each has its own cache and its own client
// objects, so sharing happens only inside one NewResolver call.
TEST(ResolverBuilder, MainAndPolicyResolversHaveTheirOwnEmptyCaches) {
  Config c;
  c.main = {Plain("127.0.0.1:5301")};
  auto a = Build(c);
  auto b = Build(c);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->cache.get(), b->cache.get());
  EXPECT_NE(a->main[0].get(), b->main[0].get());
}

TEST(ResolverBuilder, ConstructionErrors) {
  struct Case {
    std::string what;
    Config cfg;
    std::string want_err;
  };
  // Starts every case from a config with a valid main server, so each case fails or succeeds only
  // on the field it changes.
  auto with = [](auto f) {
    Config c;
    c.main = {Plain("127.0.0.1:5301")};
    f(c);
    return c;
  };
  Case cases[] = {
      {"bogus rcode in a policy", with([](Config& c) {
         c.policy = {Policy{"example.com", {Rcode("bogus")}}};
       }),
       "unsupported RCode type: bogus"},
      {"rcode names are case sensitive", with([](Config& c) { c.main = {Rcode("Refused")}; }),
       "unsupported RCode type: Refused"},
      {"default group comes first", with([](Config& c) {
         c.default_servers = {Rcode("d")};
         c.fallback = {Rcode("f")};
       }),
       "unsupported RCode type: d"},
      {"policies before fallback", with([](Config& c) {
         c.policy = {Policy{"example.com", {Rcode("p")}}};
         c.fallback = {Rcode("f")};
       }),
       "unsupported RCode type: p"},
      {"tls is a transport", with([](Config& c) { c.fallback = {Net("tls", "127.0.0.1:853")}; }), ""},
      {"https is a transport",
       with([](Config& c) { c.main = {Net("https", "https://127.0.0.1:443/dns-query")}; }), ""},
      {"https over HTTP/3 is a transport", with([](Config& c) {
         c.main = {NameServer{"https", "https://127.0.0.1:443/dns-query", {{"h3", "true"}}, false}};
       }),
       ""},
      {"quic is a transport", with([](Config& c) { c.main = {Net("quic", "127.0.0.1:853")}; }), ""},
      {"refused is fine", with([](Config& c) {
         c.policy = {Policy{"example.com", {Rcode("refused")}}};
       }),
       ""},
  };
  // An empty want_err means the build must succeed; otherwise the error text must match exactly.
  for (const auto& c : cases) {
    auto r = NewResolver(c.cfg);
    EXPECT_EQ(r.ok() ? std::string() : r.error().Text(), c.want_err) << c.what;
  }
}

// Equal compares every field, params included. TransportEqual skips the params that
// IsWrapperOnlyParam accepts, but still compares address, net, the trailing bool and any other
// param such as skip-cert-verify or an unknown "a". Each pair is checked in both orders to hold
// both relations symmetric.
TEST(ResolverBuilder, NameServerEquality) {
  auto ns = [](std::map<std::string, std::string> p) { return Plain("127.0.0.1:53", std::move(p)); };
  struct Case {
    NameServer a, b;
    bool equal, transport;
  } cases[] = {
      {ns({}), ns({}), true, true},
      {ns({{"ecs", "1.2.3.0/24"}}), ns({}), false, true},
      {ns({{"disable-ipv4", "true"}, {"disable-qtype-65", "true"}}), ns({{"ecs-override", "true"}}), false,
       true},
      {ns({{"disable-ipv6", "true"}}), ns({{"disable-ipv6", "false"}}), false, true},
      {ns({{"skip-cert-verify", "true"}}), ns({}), false, false},
      {ns({}), ns({{"skip-cert-verify", "true"}}), false, false},
      {ns({{"a", "1"}}), ns({{"a", "2"}}), false, false},
      {Plain("127.0.0.1:53"), Plain("127.0.0.1:54"), false, false},
      {Plain("127.0.0.1:53"), Net("tcp", "127.0.0.1:53"), false, false},
      {Plain("127.0.0.1:53"), NameServer{"", "127.0.0.1:53", {}, true}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Equal(c.a, c.b), c.equal) << c.a.addr << " " << c.a.params.size() << "/" << c.b.params.size();
    EXPECT_EQ(Equal(c.b, c.a), c.equal);
    EXPECT_EQ(TransportEqual(c.a, c.b), c.transport) << c.a.addr;
    EXPECT_EQ(TransportEqual(c.b, c.a), c.transport);
  }
  // Wrapper-only keys are disable-ipv4, disable-ipv6, ecs, ecs-override and anything starting with
  // disable-qtype-, even with nothing after the dash. Near misses such as disable-ipv5 or ecs- are
  // not accepted, and neither is h3.
  for (std::string_view k :
       {"disable-ipv4", "disable-ipv6", "disable-qtype-1", "disable-qtype-", "ecs", "ecs-override"}) {
    EXPECT_TRUE(IsWrapperOnlyParam(k)) << k;
  }
  for (std::string_view k : {"skip-cert-verify", "disable-ipv5", "ecs-", "h3"})
    EXPECT_FALSE(IsWrapperOnlyParam(k)) << k;
}

}  // namespace
}  // namespace ombrix::dns
