#include "domain/domain_set.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "domain/domain_trie.h"

namespace ombrix::domain {
namespace {

std::shared_ptr<const DomainSet> SetOf(std::initializer_list<const char*> patterns) {
  DomainTrie<std::monostate> t;
  for (const char* p : patterns) EXPECT_FALSE(t.Insert(p, {})) << p;
  return t.NewDomainSet();
}

std::vector<int> Bits(const std::vector<uint64_t>& bm, std::size_t n) {
  std::vector<int> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<int>((bm[i / 64] >> (i % 64)) & 1));
  return out;
}

TEST(DomainSet, WorkedExampleEncoding) {
  auto set = SetOf({"*.lan", "xb.lan"});
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Labels(), "nal.*bx");
  // Node by node: 01 01 01 01 001 1 01 1
  EXPECT_EQ(Bits(set->LabelBitmap(), set->LabelBitmapBits()),
            (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0, 1, 1}));
  std::vector<int> leaves = Bits(set->Leaves(), 8);
  EXPECT_EQ(leaves, (std::vector<int>{0, 0, 0, 0, 0, 1, 0, 1}));
}

// The same question asked of the trie and of the set built from it.
struct MatchCase {
  std::vector<const char*> patterns;
  std::vector<const char*> yes;
  std::vector<const char*> no;
};

const MatchCase kCases[] = {
    {{"*.lan"}, {"printer.lan", "PRINTER.LAN"}, {"lan", "a.printer.lan", "printerlan", "xlan"}},
    {{"+.com"}, {"com", "a.com", "a.b.com", "COM"}, {"acom", "org", "com.org"}},
    {{".com"}, {"a.com", "a.b.com"}, {"com", "acom"}},
    {{"a.*.*.com"}, {"a.x.y.com", "a.xx.yy.com"}, {"a.x.com", "a.x.y.z.com", "b.x.y.com", "a.com"}},
    {{"*"}, {"com", "localhost"}, {"a.com"}},
    {{"time.*.com"}, {"time.x.com", "time.windows.com"}, {"time.com", "time.a.b.com", "ntp.x.com"}},
    {{"*.lan", "xb.lan"}, {"b.lan", "x.lan", "xb.lan", "bx.lan"}, {"a.b.lan", "lan", "a.xb.lan"}},
    {{"mail.example.com"},
     {"MAIL.Example.COM", "mail.example.com"},
     {"example.com", "amail.example.com", "example.com.", "x.mail.example.com"}},
    {{"+.*.example.com"}, {"a.example.com", "a.b.example.com", "x.y.z.example.com"}, {"example.com"}},
    {{"*.b.example.com", "+.example.com"},
     {"example.com", "b.example.com", "x.y.b.example.com"},
     {"example.org"}},
    // Backtracking over several "*" alternatives before a later exact label decides.
    {{"*.*.x.com", "a.b.y.com", "*.c.y.com"},
     {"p.q.x.com", "a.b.y.com", "b.c.y.com"},
     {"q.x.com", "a.c.x.y.com", "b.b.y.com", "a.b.c.y.com"}},
    // Bytes below "*" sort before the wildcards in a node's labels: "*" and "+" still apply
    // when the name's character sorts before them, or when an exact label takes it first.
    {{"*.lan", "#.lan"}, {"!.lan", "x!.lan", "#.lan", "x.lan"}, {"a.!.lan", "lan"}},
    {{"*.lan", "a!.lan"}, {"b!.lan", "a!.lan", "!.lan"}, {"x.b!.lan"}},
    {{"+.lan", "a!.lan"}, {"b!.lan", "x.a!.lan", "lan"}, {"b!lan"}},
    // The nine built-in filter patterns.
    {{"*.lan", "*.local", "*.localhost", "*.direct", "time.*.com", "time.*.gov", "time.*.edu", "ntp.*.com",
      "ntp.*.net"},
     {"nas.local", "time.windows.com", "printer.lan", "a.localhost", "x.direct", "time.nist.gov",
      "time.mit.edu", "ntp.aliyun.com", "ntp.x.net", "NAS.Local"},
     {"local", "a.b.local", "ntp.org", "time.a.b.com", "localhost", "example.com", "ntp.com", "time.gov.uk"}},
    // Non-ASCII names are lower-cased with the Unicode rules, patterns and names alike.
    {{"B\xC3\x9C"
      "CHER.de",
      "*.\xD1\x80\xD1\x84", "+.\xCE\xB5\xCE\xBB"},  // BÜCHER.de, *.рф, +.ελ
     {"b\xC3\xBC"
      "cher.de",
      "B\xC3\x9C"
      "CHER.DE",
      "\xD0\x9F\xD0\xA0\xD0\x98.\xD0\xA0\xD0\xA4",  // ПРИ.РФ
      "\xCE\x95\xCE\x9B", "a.\xCE\x95\xCE\xBB"},    // ΕΛ, a.Ελ
     {"bucher.de", "\xD1\x80\xD1\x84", "a.b.\xD1\x80\xD1\x84"}},
};

TEST(DomainSet, MatchesLikeTheTrie) {
  for (const MatchCase& c : kCases) {
    DomainTrie<std::monostate> t;
    for (const char* p : c.patterns) ASSERT_FALSE(t.Insert(p, {})) << p;
    auto set = t.NewDomainSet();
    ASSERT_NE(set, nullptr);
    const std::string label = c.patterns.front();
    for (const char* name : c.yes) {
      EXPECT_TRUE(set->Has(name)) << label << " set should match " << name;
      EXPECT_TRUE(set->MatchDomain(name)) << label << " " << name;
      EXPECT_NE(t.Search(name), nullptr) << label << " trie should match " << name;
    }
    for (const char* name : c.no) {
      EXPECT_FALSE(set->Has(name)) << label << " set should not match " << name;
      EXPECT_EQ(t.Search(name), nullptr) << label << " trie should not match " << name;
    }
  }
}

TEST(DomainSet, UnvalidatedNamesDoNotMatchOrCrash) {
  auto set = SetOf({"*.lan", "+.example.com", "*"});
  EXPECT_FALSE(set->Has(""));
  EXPECT_FALSE(set->Has("."));
  EXPECT_FALSE(set->Has("printer.lan."));
  EXPECT_FALSE(set->Has("\xFF\xFE.lan.x"));
  EXPECT_TRUE(set->Has("\xFF.lan"));  // an invalid byte is one character, U+FFFD
  EXPECT_TRUE(set->Has("a.example.com"));
}

TEST(DomainSet, RankAndSelectAgreeWithACount) {
  // Enough patterns for many words and many select samples.
  DomainTrie<std::monostate> t;
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string p = "h" + std::to_string(rng() % 100000) + ".d" + std::to_string(rng() % 300) + ".com";
    ASSERT_FALSE(t.Insert(p, {}));
  }
  auto set = t.NewDomainSet();
  ASSERT_NE(set, nullptr);
  const std::size_t n = set->LabelBitmapBits();
  uint32_t ones = 0;
  for (std::size_t x = 0; x < n; ++x) {
    ASSERT_EQ(set->Rank1(x), ones) << x;
    if ((set->LabelBitmap()[x / 64] >> (x % 64)) & 1) {
      ASSERT_EQ(set->Select1(ones), x) << ones;
      ++ones;
    }
  }
  EXPECT_EQ(set->Rank1(n), ones);
}

// Query names come from the network: any bytes must be safe to ask about, and every name the
// trie accepts must get the trie's answer.
TEST(DomainSet, ArbitraryBytesAgreeWithTrieWhereValid) {
  DomainTrie<std::monostate> t;
  for (const char* p : {"*.a", "+.ab.b", ".b.a", "a.*.*", "*", "\xC3\xA9.a", "b.a"})
    ASSERT_FALSE(t.Insert(p, {}));
  auto set = t.NewDomainSet();
  ASSERT_NE(set, nullptr);
  const char alphabet[] = {'a', 'b', '.', '.', '*', '+', 'A', '\xC3', '\xA9', '\x89', '\xFF', ' '};
  std::mt19937 rng(99);
  int compared = 0;
  for (int q = 0; q < 20000; ++q) {
    std::string name;
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) name += alphabet[rng() % sizeof(alphabet)];
    const bool has = set->Has(name);
    auto labels = ValidAndSplitDomain(name);
    if (labels && !labels->front().empty()) {
      ++compared;
      ASSERT_EQ(has, t.Search(name) != nullptr) << "name \"" << name << '"';
    }
  }
  EXPECT_GT(compared, 1000);
}

// Random patterns over a tiny alphabet, so that exact labels, "*" and dot wildcards collide a
// lot; every valid name must get the same answer from the set as from the trie.
TEST(DomainSet, RandomPatternsAgreeWithTrie) {
  std::mt19937 rng(12345);
  const char* labels[] = {"a", "b", "ab", "ba", "A"};
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 200; ++round) {
    DomainTrie<std::monostate> t;
    const int count = 1 + pick(6);
    for (int k = 0; k < count; ++k) {
      std::string p;
      const int first = pick(10);
      if (first == 0) p = "+.";
      if (first == 1) p = ".";
      const int len = 1 + pick(3);
      for (int l = 0; l < len; ++l) {
        if (l) p += '.';
        p += pick(4) == 0 ? std::string("*") : std::string(labels[pick(5)]);
      }
      ASSERT_FALSE(t.Insert(p, {})) << p;
    }
    auto set = t.NewDomainSet();
    ASSERT_NE(set, nullptr);
    for (int q = 0; q < 60; ++q) {
      std::string name;
      const int len = 1 + pick(4);
      for (int l = 0; l < len; ++l) {
        if (l) name += '.';
        name += labels[pick(5)];
      }
      std::string patterns;
      t.Foreach([&](const std::string& s) { patterns += s + " "; });
      ASSERT_EQ(set->Has(name), t.Search(name) != nullptr) << "name " << name << " patterns " << patterns;
    }
  }
}

}  // namespace
}  // namespace ombrix::domain
