/*
 * Tests an LRU cache keyed by text or by any hashable type. A parameterized table replays set and
 * get scripts on a cache of a given size and checks which keys survive; single tests cover
 * re-setting, expiry stamps, deletion and clearing, option order, the key forms accepted, values
 * that own memory, and concurrent callers. Expiry stamps are floored to whole seconds and handed
 * back as stored, never used to drop an entry. A size of zero or below gives a cache with no
 * bound. Get and Set refresh recency, while Exist leaves the order alone.
 */
#include "cache/lru.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::cache {
namespace {

using namespace std::chrono_literals;
using Cache = LruCache<std::string, int>;

// Runs a script of operations on a cache of the given size and checks which keys survive.
struct EvictionCase {
  const char* name;
  int64_t size;
  // Only 's' and 'g' do anything; any other character is skipped. Values come from a counter
  // pre-incremented per set (1, 2, ...), but only presence is checked, never the values.
  std::vector<std::pair<char, std::string>> ops;  // 's' set (value = running counter), 'g' get
  // Must name every surviving key, because the test compares its length with Len; absent may list
  // keys that were never stored, such as "zz".
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

class LruEviction : public ::testing::TestWithParam<EvictionCase> {};

TEST_P(LruEviction, KeepsTheRecentlyUsed) {
  const auto& c = GetParam();
  // The zero and negative sizes in the table build caches that never evict.
  Cache cache(WithSize(c.size));
  int v = 0;
  for (const auto& [op, key] : c.ops) {
    if (op == 's') cache.Set(key, ++v);
    if (op == 'g') (void)cache.Get(key);
  }
  for (const auto& k : c.present) EXPECT_TRUE(cache.Exist(k)) << k;
  for (const auto& k : c.absent) EXPECT_FALSE(cache.Exist(k)) << k;
  // A stray survivor not named in present fails here even when every listed key checks out.
  EXPECT_EQ(cache.Len(), c.present.size());
}

// Test names come from the name field, so each must be unique and usable as a test name. In
// GetRefreshes, for example, k1 and k2 fill size 2, the get makes k1 the most recent, and k3 then
// evicts k2.
INSTANTIATE_TEST_SUITE_P(
    Cases, LruEviction,
    ::testing::Values(
        EvictionCase{
            "GetRefreshes", 2, {{'s', "k1"}, {'s', "k2"}, {'g', "k1"}, {'s', "k3"}}, {"k1", "k3"}, {"k2"}},
        EvictionCase{
            "ResetRefreshesWithoutEviction", 2, {{'s', "k1"}, {'s', "k2"}, {'s', "k1"}}, {"k1", "k2"}, {}},
        EvictionCase{"ResetThenNewEvictsOther",
                     2,
                     {{'s', "k1"}, {'s', "k2"}, {'s', "k1"}, {'s', "k3"}},
                     {"k1", "k3"},
                     {"k2"}},
        EvictionCase{"GetOfMissingChangesNothing",
                     2,
                     {{'s', "k1"}, {'s', "k2"}, {'g', "zz"}, {'s', "k3"}},
                     {"k2", "k3"},
                     {"k1", "zz"}},
        EvictionCase{"SizeOne", 1, {{'s', "k1"}, {'s', "k2"}}, {"k2"}, {"k1"}},
        EvictionCase{"SizeZeroIsUnbounded",
                     0,
                     {{'s', "a"}, {'s', "b"}, {'s', "c"}, {'s', "d"}},
                     {"a", "b", "c", "d"},
                     {}},
        EvictionCase{"NegativeIsUnbounded", -1, {{'s', "a"}, {'s', "b"}, {'s', "c"}}, {"a", "b", "c"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lru, ResetReplacesValueAndExpiry) {
  Cache cache(WithSize(2));
  cache.SetWithExpire("k1", 1, SystemTime{100s});
  cache.Set("k2", 2);
  // Storing k1 again replaces both its value and its stamp in place; the count stays at two, so k2
  // is not evicted.
  cache.SetWithExpire("k1", 10, SystemTime{200s});
  auto got = cache.GetWithExpire("k1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 10);
  EXPECT_EQ(got->second, SystemTime{200s});
  EXPECT_EQ(cache.Get("k2"), 2);
}

TEST(Lru, UnboundedHoldsManyEntries) {
  Cache cache;
  // A default-built cache has no bound, so all 10000 keys stay.
  for (int i = 0; i < 10000; ++i) cache.Set(std::to_string(i), i);
  EXPECT_EQ(cache.Len(), 10000u);
  EXPECT_EQ(cache.Get("0"), 0);
  EXPECT_EQ(cache.Get("9999"), 9999);
}

TEST(Lru, ExpiryIsKeptNotActedOn) {
  Cache cache;
  // Flooring to seconds first makes the stored stamp equal past exactly, since the cache drops the
  // fraction; an hour in the past is still returned as a hit.
  const auto past = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1h;
  cache.SetWithExpire("k", 7, past);
  auto got = cache.GetWithExpire("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 7);
  EXPECT_EQ(got->second, past);
  EXPECT_EQ(cache.Get("k"), 7);
}

TEST(Lru, ExpiryDropsTheFractionOfASecond) {
  Cache cache;
  // 100900 ms keeps only its whole seconds: 100 s.
  cache.SetWithExpire("k", 1, SystemTime{100900ms});
  EXPECT_EQ(cache.GetWithExpire("k")->second, SystemTime{100s});
  // Before the epoch the stamp still lies no later than the time given.
  cache.SetWithExpire("neg", 1, SystemTime{-1500ms});
  // Flooring runs toward minus infinity: -1500 ms becomes -2 s, not -1 s.
  EXPECT_EQ(cache.GetWithExpire("neg")->second, SystemTime{-2s});
}

TEST(Lru, SetWithoutExpiryReadsBackAsEpoch) {
  Cache cache;
  cache.Set("k", 5);
  auto got = cache.GetWithExpire("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 5);
  // Set without a stamp stores the epoch, a zero count.
  EXPECT_EQ(got->second, SystemTime{});
  EXPECT_EQ(got->second.time_since_epoch().count(), 0);
}

TEST(Lru, MissingKeyGivesNothing) {
  Cache cache;
  EXPECT_FALSE(cache.Get("nope"));
  EXPECT_FALSE(cache.GetWithExpire("nope"));
  EXPECT_FALSE(cache.Exist("nope"));
}

TEST(Lru, ExistDoesNotRefresh) {
  Cache cache(WithSize(2));
  cache.Set("k1", 1);
  cache.Set("k2", 2);
  EXPECT_TRUE(cache.Exist("k1"));
  cache.Set("k3", 3);  // k1 is still the least recently used
  EXPECT_FALSE(cache.Exist("k1"));
  EXPECT_TRUE(cache.Exist("k2"));
}

TEST(Lru, DeleteAndClear) {
  Cache cache(WithSize(3));
  cache.Delete("missing");  // nothing to do
  cache.Clear();            // empty already
  EXPECT_EQ(cache.Len(), 0u);

  cache.Set("a", 1);
  cache.Set("b", 2);
  cache.Set("c", 3);
  cache.Delete("a");
  // Deleting frees a place, so the cache now holds two of its three.
  EXPECT_FALSE(cache.Exist("a"));
  // The freed place is used: nothing is evicted by the next insertion.
  cache.Set("d", 4);
  EXPECT_TRUE(cache.Exist("b"));
  EXPECT_TRUE(cache.Exist("c"));
  EXPECT_TRUE(cache.Exist("d"));
  // Deleting the most and the least recent entries keeps the order of the rest intact.
  cache.Delete("d");
  cache.Delete("b");
  cache.Set("e", 5);
  cache.Set("f", 6);
  // After d and b go, c is alone; e and f fill the cache to three, and g pushes out c, the least
  // recent.
  cache.Set("g", 7);  // evicts c, the oldest left
  EXPECT_FALSE(cache.Exist("c"));
  EXPECT_EQ(cache.Len(), 3u);

  cache.Clear();
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_FALSE(cache.Get("e"));
  // A cleared cache behaves as a new one, size bound included.
  for (int i = 0; i < 5; ++i) cache.Set(std::to_string(i), i);
  // Keys 0 to 4 in a size-3 cache leave 2, 3 and 4, so 1 is gone.
  EXPECT_EQ(cache.Len(), 3u);
  EXPECT_TRUE(cache.Exist("2"));
  EXPECT_FALSE(cache.Exist("1"));
}

TEST(Lru, OptionsApplyInOrder) {
  // Options apply left to right: WithSize(1) overrides WithSize(5).
  LruCache<std::string, int> cache(WithSize(5), WithSize(1));
  cache.Set("a", 1);
  cache.Set("b", 2);
  EXPECT_EQ(cache.Len(), 1u);
  // New takes the same options and hands back a pointer to a cache.
  auto made = Cache::New(WithSize(1));
  made->Set("a", 1);
  made->Set("b", 2);
  EXPECT_FALSE(made->Exist("a"));
}

TEST(Lru, TextKeysInAnyForm) {
  Cache cache(WithSize(2));
  const std::string owned = "example.org";
  cache.Set(owned, 1);                            // copied: the caller keeps its string
  cache.Set(std::string_view("example.org"), 2);  // the same entry, found without a copy
  cache.Set(std::string("other.org"), 3);         // moved in
  EXPECT_EQ(owned, "example.org");
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_EQ(cache.Get(owned), 2);
  EXPECT_EQ(cache.Get("other.org"), 3);
  // The 11-character prefix is all of "example.org", so a view built at run time deletes the
  // entry.
  cache.Delete(std::string_view(owned).substr(0, 11));
  EXPECT_FALSE(cache.Exist("example.org"));
}

// Key types other than text, and values that own memory (checked for leaks by ASan).
struct Addr {
  explicit Addr(uint32_t x) : v(x) {}  // no default constructor: values need none
  uint32_t v;
  bool operator==(const Addr&) const = default;
};
struct AddrHash {
  // Non-text keys need a hash functor and equality; AddrHash hashes the single field.
  size_t operator()(const Addr& a) const { return std::hash<uint32_t>{}(a.v); }
};

TEST(Lru, NonTextKeysAndOwningValues) {
  LruCache<Addr, std::string, AddrHash> cache(WithSize(2));
  cache.Set(Addr{1}, std::string(100, 'a'));
  cache.Set(Addr{2}, std::string(100, 'b'));
  cache.Set(Addr{3}, std::string(100, 'c'));
  EXPECT_FALSE(cache.Exist(Addr{1}));
  EXPECT_EQ(cache.Get(Addr{3}), std::string(100, 'c'));

  LruCache<std::string, std::shared_ptr<const int>> shared(WithSize(1));
  auto v = std::make_shared<const int>(1);
  shared.Set("a", v);
  // The test expects the cache to hold the second reference after Set.
  EXPECT_EQ(v.use_count(), 2);
  shared.Set("b", std::make_shared<const int>(2));  // evicts "a" and releases its value
  EXPECT_EQ(v.use_count(), 1);
}

TEST(Lru, ValuesNeedNoDefaultConstructor) {
  LruCache<std::string, Addr> cache(WithSize(1));
  cache.Set("a", Addr{1});
  cache.Set("a", Addr{2});
  cache.Set(std::string("b"), Addr{3});
  EXPECT_FALSE(cache.Exist("a"));
  // With size 1, storing b evicts a even though a was stored twice.
  EXPECT_EQ(cache.Get("b")->v, 3u);
}

// Four threads mix all five operations over 200 keys on a size-64 cache and Delete only on every
// 400th operation; afterwards the bound and the list-index agreement are checked.
TEST(Lru, ConcurrentCallersKeepTheBound) {
  constexpr int kThreads = 4;
  constexpr int kOps = 20000;
  Cache cache(WithSize(64));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kOps; ++i) {
        const std::string key = std::to_string((i * 7 + t) % 200);
        switch (i % 4) {
          case 0:
            cache.Set(key, i);
            break;
          case 1:
            (void)cache.Get(key);
            break;
          case 2:
            (void)cache.GetWithExpire(key);
            break;
          case 3:
            if (i % 400 == 3)
              cache.Delete(key);
            else
              (void)cache.Exist(key);
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The bound holds even under contention.
  EXPECT_LE(cache.Len(), 64u);
  // The list and the index still agree: filling with fresh keys evicts every old one.
  for (int i = 0; i < 64; ++i) cache.Set("fresh" + std::to_string(i), i);
  EXPECT_EQ(cache.Len(), 64u);
  // If the list and the index had drifted apart, an old key would survive the 64 fresh insertions
  // or Len would differ.
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(cache.Exist(std::to_string(i)));
}

}  // namespace
}  // namespace ombrix::cache
