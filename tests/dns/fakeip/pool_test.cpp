/*
 * Tests the pool that maps domain names to addresses taken from a configured prefix. The tests
 * check that addresses are handed out in order from the fourth address of the range, and that when
 * the range runs out the pool reuses addresses in the order it first handed them out. They also
 * check that names are case-folded (ASCII and UTF-8) and that the reverse lookup follows reuse.
 * Further cases cover IPv6 prefixes, rejection of ranges too small to hold addresses, and
 * concurrent askers of one name getting the same address.
 */
#include "dns/fakeip/pool.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace ombrix::dns::fakeip {
namespace {

// Returns nullptr instead of dereferencing a failed result, so each test's ASSERT_TRUE stops it
// cleanly; the EXPECTs name the range and the pool's error text.
std::shared_ptr<Pool> NewPool(const char* range) {
  auto prefix = netip::IpPrefix::Parse(range);
  EXPECT_TRUE(prefix) << range;
  auto pool = Pool::New({prefix.value()});
  EXPECT_TRUE(pool) << range << ": " << pool.error().Text();
  return pool ? pool.value() : nullptr;
}

TEST(Pool, DefaultRangeHandsOutInOrder) {
  auto pool = NewPool("198.18.0.1/16");
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->String(), "198.18.0.1/16");
  EXPECT_EQ(pool->First().String(), "198.18.0.4");
  EXPECT_EQ(pool->Last().String(), "198.18.255.255");
  EXPECT_EQ(pool->Offset().String(), "198.18.0.3");
  EXPECT_EQ(pool->Lookup("a.example.com").String(), "198.18.0.4");
  EXPECT_EQ(pool->Lookup("b.example.com").String(), "198.18.0.5");
  EXPECT_EQ(pool->Lookup("c.example.com").String(), "198.18.0.6");
  EXPECT_EQ(pool->Lookup("a.example.com").String(), "198.18.0.4");
  EXPECT_FALSE(pool->Cycled());
}

// The allocation works from the network, so .0.1/16 and .0.0/16 hand out the same addresses.
// String() still echoes the range as written.
TEST(Pool, HostBitsInRangeDoNotMoveAllocation) {
  auto configured = NewPool("198.18.0.1/16");
  auto masked = NewPool("198.18.0.0/16");
  ASSERT_TRUE(configured && masked);
  EXPECT_EQ(masked->String(), "198.18.0.0/16");
  for (const char* name : {"x", "y", "z"}) EXPECT_EQ(configured->Lookup(name), masked->Lookup(name)) << name;
}

TEST(Pool, NamesAreCaseFolded) {
  auto pool = NewPool("198.18.0.1/16");
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->Lookup("Example.COM"), pool->Lookup("example.com"));
  // BÜCHER.de and bücher.de
  EXPECT_EQ(pool->Lookup("B\xC3\x9C"
                         "CHER.de"),
            pool->Lookup("b\xC3\xBC"
                         "cher.de"));
  // The literals are split because a hex escape keeps consuming hex digits, and 'C' and 'c' would
  // otherwise become part of the escape. This line also checks that folding does not merge
  // unrelated names.
  EXPECT_NE(pool->Lookup("example.com"), pool->Lookup("b\xC3\xBC"
                                                      "cher.de"));
}

// A /29 yields three addresses here, .4 to .6. The fourth new name takes the address handed out
// longest ago.
TEST(Pool, SmallestRangeWrapsRoundRobin) {
  auto pool = NewPool("10.0.0.0/29");
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->Lookup("one").String(), "10.0.0.4");
  EXPECT_EQ(pool->Lookup("two").String(), "10.0.0.5");
  EXPECT_EQ(pool->Lookup("three").String(), "10.0.0.6");
  EXPECT_FALSE(pool->Cycled());
  EXPECT_EQ(pool->Lookup("four").String(), "10.0.0.4");  // takes the address from "one"
  EXPECT_TRUE(pool->Cycled());
  EXPECT_EQ(pool->Lookup("one").String(), "10.0.0.5");    // takes it from "two"
  EXPECT_EQ(pool->Lookup("three").String(), "10.0.0.6");  // still held
  EXPECT_EQ(pool->Lookup("four").String(), "10.0.0.4");
  // "three" was looked up at the previous step yet still loses .6. Reuse follows the order of
  // handing out, not the order of lookups.
  EXPECT_EQ(pool->Lookup("two").String(), "10.0.0.6");  // "three" loses it, recently used or not
  EXPECT_EQ(pool->Lookup("three").String(), "10.0.0.4");
  EXPECT_EQ(pool->Lookup("one").String(), "10.0.0.5");
  EXPECT_EQ(pool->Lookup("two").String(), "10.0.0.6");
}

// LookBack names the current holder of an address: a reused address never answers with the name
// that gave it up, and an address not handed out has no name.
TEST(Pool, LookBackFollowsReuse) {
  auto pool = NewPool("10.0.0.0/29");
  ASSERT_TRUE(pool);
  auto at = [](const char* ip) { return *netip::IpAddr::Parse(ip); };
  EXPECT_EQ(pool->LookBack(at("10.0.0.4")), std::nullopt);
  pool->Lookup("One");
  pool->Lookup("two");
  // The name was asked as "One" but comes back folded to "one".
  EXPECT_EQ(pool->LookBack(at("10.0.0.4")), "one");
  EXPECT_EQ(pool->LookBack(at("10.0.0.6")), std::nullopt);
  pool->Lookup("three");
  pool->Lookup("four");  // takes 10.0.0.4 from "one"
  EXPECT_EQ(pool->LookBack(at("10.0.0.4")), "four");
  EXPECT_EQ(pool->LookBack(at("10.0.0.7")), std::nullopt);  // never handed out
  EXPECT_EQ(pool->Lookup("one").String(), "10.0.0.5");
  EXPECT_EQ(pool->LookBack(at("10.0.0.5")), "one");
}

// A /125 gives the same three addresses as a /29 (::4 to ::6) and wraps on the fourth name.
TEST(Pool, IPv6RangesUseTheirOwnFamily) {
  auto pool = NewPool("fd00::/125");
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->Lookup("a").String(), "fd00::4");
  EXPECT_EQ(pool->Lookup("b").String(), "fd00::5");
  EXPECT_EQ(pool->Lookup("c").String(), "fd00::6");
  EXPECT_EQ(pool->Lookup("d").String(), "fd00::4");

  // Host bits in an IPv6 range are ignored as well: ::5/64 still starts at ::4 and ends at the
  // last address of the /64.
  auto wide = NewPool("fd00:1::5/64");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->First().String(), "fd00:1::4");
  EXPECT_EQ(wide->Last().String(), "fd00:1::ffff:ffff:ffff:ffff");
  EXPECT_EQ(wide->Lookup("a").String(), "fd00:1::4");
  EXPECT_EQ(wide->String(), "fd00:1::5/64");
}

// Every prefix here holds fewer than eight addresses, and an empty prefix list fails with the same
// text. The /29 at the very top of IPv4 is accepted, so the end of the address space is not a
// problem.
TEST(Pool, RejectsRangesWithoutRoom) {
  for (const char* range : {"10.0.0.0/30", "10.0.0.1/32", "10.0.0.0/31", "fd00::/126", "fd00::1/128",
                            "255.255.255.255/32", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffc/126"}) {
    auto pool = Pool::New({netip::IpPrefix::Parse(range).value()});
    ASSERT_FALSE(pool) << range;
    EXPECT_EQ(pool.error().Text(), "ipnet don't have valid ip") << range;
  }
  auto none = Pool::New({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "ipnet don't have valid ip");
  EXPECT_TRUE(Pool::New({netip::IpPrefix::Parse("255.255.255.248/29").value()}));
}

TEST(Pool, ConcurrentAskersOfANewNameGetOneAddress) {
  auto pool = NewPool("198.18.0.1/16");
  ASSERT_TRUE(pool);
  constexpr int kThreads = 16;
  constexpr int kNames = 200;
  std::vector<std::vector<netip::IpAddr>> seen(kThreads, std::vector<netip::IpAddr>(kNames));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Half the threads walk the names backwards, so that first askers differ per name.
      for (int k = 0; k < kNames; ++k) {
        // Odd-numbered threads walk the indices from 199 down to 0.
        const int i = t % 2 ? kNames - 1 - k : k;
        // Threads whose number is a multiple of 3 use the upper-case suffix, so the same name
        // arrives in two spellings at once.
        seen[t][i] = pool->Lookup("host" + std::to_string(i) + (t % 3 ? ".example.com" : ".EXAMPLE.com"));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<netip::IpAddr> distinct;
  for (int i = 0; i < kNames; ++i) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][i], seen[0][i]) << "name " << i << " thread " << t;
    distinct.insert(seen[0][i]);
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kNames));
  // The pool handed out exactly the first kNames addresses.
  EXPECT_EQ(*distinct.begin(), pool->First());
  // Two hundred distinct addresses whose lowest is First and whose highest is First+199 must be
  // exactly the first 200 addresses.
  EXPECT_EQ(*distinct.rbegin(), *pool->First().Add(kNames - 1));
}

}  // namespace
}  // namespace ombrix::dns::fakeip
