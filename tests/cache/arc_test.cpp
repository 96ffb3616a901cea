#include "cache/arc.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "cache/cache.h"

namespace ombrix::cache {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

// Stamps are whole seconds; the value of each key is its stamp so a hit shows what was stored.
void Set(ArcCache<int>& c, const std::string& k, int v = 1) {
  c.SetWithExpire(k, v, SystemTime{std::chrono::seconds{v}});
}

void ExpectLists(ArcCache<int>& c, const Keys& t1, const Keys& t2, const Keys& b1, const Keys& b2,
                 int64_t p) {
  auto s = c.Inspect();
  EXPECT_EQ(s.t1, t1);
  EXPECT_EQ(s.t2, t2);
  EXPECT_EQ(s.b1, b1);
  EXPECT_EQ(s.b2, b2);
  EXPECT_EQ(s.p, p);
}

TEST(Arc, WorkedExampleCapacityTwo) {
  ArcCache<int> c(WithSize(2));
  Set(c, "k1", 1);
  Set(c, "k2", 2);
  ExpectLists(c, {"k2", "k1"}, {}, {}, {}, 0);

  auto k1 = c.GetWithExpire("k1");
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->first, 1);
  ExpectLists(c, {"k2"}, {"k1"}, {}, {}, 0);

  // |T1| + |B1| = 1 < 2 and the total is 2: k2 (|T1| = 1 > p = 0) becomes a ghost.
  Set(c, "k3", 3);
  ExpectLists(c, {"k3"}, {"k1"}, {"k2"}, {}, 0);

  // A ghost hit adapts p, demotes k1 from T2 (|T1| = 1 is not > p = 1) and reports not found.
  EXPECT_FALSE(c.GetWithExpire("k2"));
  ExpectLists(c, {"k3"}, {"k2"}, {}, {"k1"}, 1);
}

TEST(Arc, GhostHitThenSetMakesResidentInT2) {
  ArcCache<int> c(WithSize(2));
  Set(c, "k1", 1);
  Set(c, "k2", 2);
  ASSERT_TRUE(c.GetWithExpire("k1"));
  Set(c, "k3", 3);
  EXPECT_FALSE(c.GetWithExpire("k2"));
  Set(c, "k2", 20);
  ExpectLists(c, {"k3"}, {"k2"}, {}, {"k1"}, 1);
  auto got = c.GetWithExpire("k2");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 20);
  EXPECT_EQ(got->second, SystemTime{20s});
}

TEST(Arc, ThreeNewKeysForgetTheFirstEntirely) {
  ArcCache<int> c(WithSize(2));
  Set(c, "k1");
  Set(c, "k2");
  Set(c, "k3");
  ExpectLists(c, {"k3", "k2"}, {}, {}, {}, 0);
  EXPECT_FALSE(c.GetWithExpire("k1"));
  // Forgotten, not a ghost: the miss changed nothing.
  ExpectLists(c, {"k3", "k2"}, {}, {}, {}, 0);
}

TEST(Arc, PastExpiryIsReturnedUnchanged) {
  ArcCache<std::string> c(WithSize(4));
  const auto past = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1h;
  c.SetWithExpire("k", "v", past);
  auto got = c.GetWithExpire("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "v");
  EXPECT_EQ(got->second, past);
  c.SetWithExpire("f", "v", SystemTime{100900ms});
  EXPECT_EQ(c.GetWithExpire("f")->second, SystemTime{100s});
}

TEST(Arc, GhostFromB2AdaptsTowardsT2) {
  // Drive a B2 hit: p falls back (never below 0) and the entry returns to T2 as a ghost.
  ArcCache<int> c(WithSize(2));
  Set(c, "k1", 1);
  Set(c, "k2", 2);
  ASSERT_TRUE(c.GetWithExpire("k1"));
  Set(c, "k3", 3);
  EXPECT_FALSE(c.GetWithExpire("k2"));  // p = 1, k1 -> B2
  ExpectLists(c, {"k3"}, {"k2"}, {}, {"k1"}, 1);
  // B2 hit: d = 1, p = 0; replace with e on B2: |T1| = 1 > 0 demotes k3 to B1.
  EXPECT_FALSE(c.GetWithExpire("k1"));
  ExpectLists(c, {}, {"k1", "k2"}, {"k3"}, {}, 0);
}

TEST(Arc, ResidentEntriesNeverExceedCapacity) {
  // A mixed workload never holds more than c found entries and never loses a value for a
  // resident key.
  constexpr int kCap = 8;
  ArcCache<int> c(WithSize(kCap));
  for (int i = 0; i < 2000; ++i) {
    const int k = (i * 37) % 29;
    if (i % 3 == 0) {
      (void)c.GetWithExpire(std::to_string(k));
    } else {
      c.SetWithExpire(std::to_string(k), k, SystemTime{std::chrono::seconds{k}});
    }
    auto s = c.Inspect();
    ASSERT_LE(s.t1.size() + s.t2.size(), static_cast<size_t>(kCap));
    ASSERT_LE(s.t1.size() + s.b1.size(), static_cast<size_t>(kCap));
    ASSERT_LE(s.t1.size() + s.t2.size() + s.b1.size() + s.b2.size(), static_cast<size_t>(2 * kCap));
    ASSERT_GE(s.p, 0);
    ASSERT_LE(s.p, kCap);
  }
  int found = 0;
  for (int k = 0; k < 29; ++k) {
    if (auto got = c.GetWithExpire(std::to_string(k))) {
      EXPECT_EQ(got->first, k);
      ++found;
    }
  }
  EXPECT_GT(found, 0);
}

TEST(Arc, GhostsReleaseTheirValues) {
  ArcCache<std::shared_ptr<int>> c(WithSize(1));
  auto v = std::make_shared<int>(1);
  c.SetWithExpire("a", v, SystemTime{});
  ASSERT_TRUE(c.GetWithExpire("a"));  // a -> T2
  EXPECT_EQ(v.use_count(), 2);
  c.SetWithExpire("b", std::make_shared<int>(2), SystemTime{});  // a becomes a ghost in B2
  EXPECT_EQ(v.use_count(), 1);
  EXPECT_FALSE(c.GetWithExpire("a"));
}

TEST(Arc, WithoutPositiveCapacityOnlyGrows) {
  // Not a configuration the resolver makes, but it must not fault: nothing is evicted.
  ArcCache<int> c;
  for (int i = 0; i < 5; ++i) Set(c, std::to_string(i), i + 1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(c.GetWithExpire(std::to_string(i))) << i;
}

TEST(Arc, ConcurrentCallers) {
  constexpr int kThreads = 4;
  ArcCache<int> c(WithSize(32));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 20000; ++i) {
        const int k = (i * 13 + t * 7) % 100;
        if (i % 2) {
          c.SetWithExpire(std::to_string(k), k, SystemTime{});
        } else if (auto got = c.GetWithExpire(std::to_string(k))) {
          ASSERT_EQ(got->first, k);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto s = c.Inspect();
  EXPECT_LE(s.t1.size() + s.t2.size(), 32u);
}

// Either cache behind the resolver's contract.
TEST(ExpiringCache, BothAdaptersServeTheContract) {
  std::vector<std::unique_ptr<ExpiringCache<int>>> caches;
  caches.push_back(NewLruExpiringCache<int>(WithSize(2)));
  caches.push_back(NewArcExpiringCache<int>(WithSize(2)));
  for (auto& c : caches) {
    const std::string key = ";example.org.\tIN\t A";
    EXPECT_FALSE(c->GetWithExpire(key));
    c->SetWithExpire(key, 42, SystemTime{1234567s}, 0);
    auto got = c->GetWithExpire(std::string_view(key));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 42);
    EXPECT_EQ(got->second, SystemTime{1234567s});
    c->SetWithExpire("b", 1, SystemTime{}, 0);
    c->SetWithExpire("c", 1, SystemTime{}, 0);
    // Both are bounded to two resident entries.
    int found = 0;
    for (const char* k : {";example.org.\tIN\t A", "b", "c"}) found += c->GetWithExpire(k).has_value();
    EXPECT_EQ(found, 2);
  }
}

// A capacity in bytes bounds what the entries declare plus their keys and bookkeeping; the least
// recently used go first, and a value larger than the whole capacity is not kept at all.
TEST(ExpiringCache, BothAdaptersStayWithinTheirBytes) {
  constexpr int64_t kCap = 64 * 1024;
  std::vector<std::unique_ptr<ExpiringCache<int>>> caches;
  caches.push_back(NewLruExpiringCache<int>(WithSize(1000), WithMaxBytes(kCap)));
  caches.push_back(NewArcExpiringCache<int>(WithSize(1000), WithMaxBytes(kCap)));
  for (auto& c : caches) {
    // An empty entry still costs its key and its node.
    c->SetWithExpire("k", 1, SystemTime{}, 0);
    const int64_t empty = c->Bytes();
    EXPECT_GT(empty, 0);
    // 100 entries of 4 KB each would take 400 KB: only the newest fit, and never more than kCap.
    for (int i = 0; i < 100; ++i) {
      c->SetWithExpire("k" + std::to_string(i), i, SystemTime{}, 4096);
      ASSERT_LE(c->Bytes(), kCap) << i;
    }
    EXPECT_GE(c->Bytes(), kCap - 4096 - empty);
    EXPECT_FALSE(c->GetWithExpire("k0"));
    EXPECT_FALSE(c->GetWithExpire("k"));
    EXPECT_TRUE(c->GetWithExpire("k99"));
    // Too large for the whole cache: not stored, and the old value under the key goes too.
    c->SetWithExpire("k99", -1, SystemTime{}, kCap);
    EXPECT_FALSE(c->GetWithExpire("k99"));
    // A key stored again is counted once, at its new size.
    const int64_t before = c->Bytes();
    c->SetWithExpire("k98", 98, SystemTime{}, 0);
    EXPECT_EQ(c->Bytes(), before - 4096);
  }
}

}  // namespace
}  // namespace ombrix::cache
