#include "domain/domain_trie.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace ombrix::domain {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(ValidAndSplitDomain, RejectsBrokenPatterns) {
  const char* invalid[] = {
      "",
      "+",
      "a.+.com",
      "++.com",
      "a+.com",
      "a*.com",
      "*a.com",
      "example.com.",
      ".",
      "+.",
      " example.com",
      "example.com ",
      "\texample.com",
      ("\xC2\xA0"
       "example.com"),            // NBSP in front
      "example.com\xE3\x80\x80",  // ideographic space at the end
      "a..com",
      "..com",
      "+",
      "*.+.com",
  };
  for (const char* p : invalid) {
    EXPECT_FALSE(ValidAndSplitDomain(p)) << '"' << p << '"';
    DomainTrie<int> t;
    Error err = t.Insert(p, 1);
    ASSERT_TRUE(err) << '"' << p << '"';
    EXPECT_TRUE(err.Is(err_invalid_domain));
    EXPECT_EQ(err.Text(), "invalid domain");
    EXPECT_EQ(t.NewDomainSet(), nullptr) << "an invalid pattern left something behind: " << p;
  }
}

TEST(ValidAndSplitDomain, LowerCasesAndSplits) {
  EXPECT_THAT(*ValidAndSplitDomain("MAIL.Example.COM"), ElementsAre("mail", "example", "com"));
  EXPECT_THAT(*ValidAndSplitDomain(".example.com"), ElementsAre("", "example", "com"));
  EXPECT_THAT(*ValidAndSplitDomain("+.example.com"), ElementsAre("+", "example", "com"));
  EXPECT_THAT(*ValidAndSplitDomain("*"), ElementsAre("*"));
  EXPECT_THAT(*ValidAndSplitDomain("time.*.com"), ElementsAre("time", "*", "com"));
  EXPECT_THAT(*ValidAndSplitDomain("B\xC3\x9C"
                                   "CHER.De"),
              ElementsAre("b\xC3\xBC"
                          "cher",
                          "de"));                                         // BÜCHER
  EXPECT_THAT(*ValidAndSplitDomain("\xD0\x9F\xD0\xA0.\xD0\xA0\xD0\xA4"),  // ПР.РФ
              ElementsAre("\xD0\xBF\xD1\x80", "\xD1\x80\xD1\x84"));
  // Inner white space is not the concern of the syntax.
  EXPECT_THAT(*ValidAndSplitDomain("a b.com"), ElementsAre("a b", "com"));
}

TEST(DomainTrie, SearchPriority) {
  DomainTrie<int> t;
  ASSERT_FALSE(t.Insert("+.example.com", 1));
  ASSERT_FALSE(t.Insert("*.b.example.com", 2));
  ASSERT_FALSE(t.Insert("mail.example.com", 3));
  ASSERT_FALSE(t.Insert("time.*.org", 4));
  ASSERT_FALSE(t.Insert("*.*.org", 5));
  struct Case {
    const char* name;
    int want;  // 0: nothing
  } cases[] = {
      {"mail.example.com", 3},
      {"MAIL.Example.COM", 3},
      {"a.b.example.com", 2},
      {"x.y.b.example.com", 1},
      {"b.example.com", 1},
      {"example.com", 1},
      {"example.org", 0},
      {"x.y.org", 5},
      {"time.x.org", 4},
      {"time.x.y.org", 0},
      {"x.org", 0},
      {"com", 0},
      {"example.com.", 0},
      {".example.com", 0},
      {"", 0},
      {"a..example.com", 0},
      {"x.mail.example.com", 1},
  };
  for (const auto& c : cases) {
    const Node<int>* n = t.Search(c.name);
    if (c.want == 0) {
      EXPECT_EQ(n, nullptr) << c.name;
    } else {
      ASSERT_NE(n, nullptr) << c.name;
      EXPECT_EQ(n->data, c.want) << c.name;
    }
  }
}

TEST(DomainTrie, ReinsertReplacesValue) {
  DomainTrie<std::string> t;
  ASSERT_FALSE(t.Insert("example.com", "first"));
  ASSERT_FALSE(t.Insert("Example.COM", "second"));
  ASSERT_NE(t.Search("example.com"), nullptr);
  EXPECT_EQ(t.Search("example.com")->data, "second");
  int count = 0;
  t.Foreach([&](const std::string&) { ++count; });
  EXPECT_EQ(count, 1);
}

TEST(DomainTrie, ForeachTexts) {
  DomainTrie<std::monostate> t;
  for (const char* p : {"+.example.com", ".foo.com", "time.*.COM", "*", "a.b.c"})
    ASSERT_FALSE(t.Insert(p, {}));
  std::vector<std::string> got;
  t.Foreach([&](const std::string& s) { got.push_back(s); });
  EXPECT_THAT(got,
              UnorderedElementsAre("example.com", "+.example.com", "+.foo.com", "time.*.com", "*", "a.b.c"));
}

TEST(DomainTrie, OptimizeKeepsResultsAndCompactsNodes) {
  DomainTrie<int> t;
  const char* patterns[] = {"+.example.com", "*.b.example.com", "mail.example.com",  "a.example.net",
                            "*.lan",         "time.*.com",      "x.y.z.example.org", ".deep.example.org"};
  int v = 0;
  for (const char* p : patterns) ASSERT_FALSE(t.Insert(p, ++v));
  const char* names[] = {"mail.example.com",     "a.b.example.com",  "q.example.com", "a.example.net",
                         "b.example.net",        "printer.lan",      "time.x.com",    "x.y.z.example.org",
                         "a.b.deep.example.org", "deep.example.org", "lan",           "com"};
  std::vector<int> before;
  for (const char* n : names) before.push_back(t.Search(n) ? t.Search(n)->data : 0);
  std::multiset<std::string> patterns_before;
  t.Foreach([&](const std::string& s) { patterns_before.insert(s); });

  t.Optimize();

  std::vector<int> after;
  for (const char* n : names) after.push_back(t.Search(n) ? t.Search(n)->data : 0);
  EXPECT_EQ(before, after);
  std::multiset<std::string> patterns_after;
  t.Foreach([&](const std::string& s) { patterns_after.insert(s); });
  EXPECT_EQ(patterns_before, patterns_after);

  // Every node keeps a table only when it has two or more children.
  std::function<void(const Node<int>&)> check = [&](const Node<int>& n) {
    if (n.child_map) {
      EXPECT_GE(n.child_map->size(), 2u);
      EXPECT_EQ(n.child_node, nullptr);
    }
    n.ForEachChild([&](std::string_view, const Node<int>& c) { check(c); });
  };
  check(t.Root());
  EXPECT_FALSE(t.Root().inited);
}

TEST(DomainTrie, SecondChildMovesOnlyChildIntoTable) {
  DomainTrie<int> t;
  ASSERT_FALSE(t.Insert("a.com", 1));
  EXPECT_EQ(t.Root().child_str, "com");
  EXPECT_EQ(t.Root().child_map, nullptr);
  ASSERT_FALSE(t.Insert("a.org", 2));
  ASSERT_NE(t.Root().child_map, nullptr);
  EXPECT_EQ(t.Root().child_node, nullptr);
  EXPECT_EQ(t.Root().child_map->size(), 2u);
  EXPECT_EQ(t.Search("a.com")->data, 1);
  EXPECT_EQ(t.Search("a.org")->data, 2);
}

TEST(DomainTrie, EmptyTrieHasNoSet) {
  DomainTrie<std::monostate> t;
  EXPECT_EQ(t.NewDomainSet(), nullptr);
  EXPECT_EQ(t.Search("example.com"), nullptr);
}

}  // namespace
}  // namespace ombrix::domain
