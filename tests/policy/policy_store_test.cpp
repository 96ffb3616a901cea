#include "policy/policy_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "platform/platform.h"
#include "support/child.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ombrix::policy {
namespace {

namespace fs = std::filesystem;
using testing::TempDirTest;

std::string Slurp(const std::string& path) {
  return *platform::ReadFile(path);
}

void Spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::vector<std::string> Domains(const std::vector<PolicyEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.domain);
  return out;
}

using PolicyStoreTest = TempDirTest;

TEST_F(PolicyStoreTest, OpeningCreatesTheFolderButNotTheFile) {
  const std::string path = Path("a/b/policy.json");
  auto store = PolicyStore::NewPolicyStore(path);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  EXPECT_TRUE(fs::is_directory(Path("a/b")));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE((*store)->List().empty());

  (*store)->Clear();  // the first write creates the file
  EXPECT_EQ(Slurp(path), "[]");
}

// The file holds upstream passwords: what the store creates is its owner's alone, whatever the
// umask lets through.
TEST_F(PolicyStoreTest, WhatItCreatesIsTheOwnersAlone) {
  const mode_t old_mask = ::umask(0);
  const std::string path = Path("a/b/policy.json");
  auto store = PolicyStore::NewPolicyStore(path);
  ::umask(old_mask);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  ::umask(0);
  const Error added = (*store)->Add({"+.a", {"https://user:secret@dns.example/dns-query"}});
  ::umask(old_mask);
  ASSERT_FALSE(added) << added.Text();
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(Path("a")), 0700u);
  EXPECT_EQ(mode(Path("a/b")), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(path + ".lock"), 0600u);
}

// Anyone who can open the lock file can hold it (Linux grants an exclusive flock through a
// read-only descriptor). A change then gives up after a while and says why; reading never waits.
TEST_F(PolicyStoreTest, LockHeldElsewhereFailsAChangeAndHoldsUpNoReader) {
  const std::string path = Path("p.json");
  auto store = *PolicyStore::NewPolicyStore(path);
  ASSERT_FALSE(store->Add({"+.a", {"1.1.1.1"}}));
  const int fd = ::open((path + ".lock").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto add = std::async(std::launch::async, [&] { return store->Add({"+.b", {"2.2.2.2"}}); });
  int read_while_waiting = 0;
  while (add.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout) {
    EXPECT_EQ(Domains(store->List()), std::vector<std::string>{"+.a"});
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(1) &&
        add.wait_for(std::chrono::seconds(0)) == std::future_status::timeout)
      ++read_while_waiting;
  }
  const Error err = add.get();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_GT(read_while_waiting, 0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrPolicyFileBusy()));
  EXPECT_EQ(err.Text(), "lock " + path + ".lock: held by another process");
  ::close(fd);
  EXPECT_EQ(Domains(*DecodePolicies(Slurp(path))), std::vector<std::string>{"+.a"});
  ASSERT_FALSE(store->Add({"+.b", {"2.2.2.2"}}));
  EXPECT_EQ(Domains(store->List()), (std::vector<std::string>{"+.a", "+.b"}));
}

TEST_F(PolicyStoreTest, FileFormatIsExact) {
  const std::string path = Path("policy.json");
  auto store = *PolicyStore::NewPolicyStore(path);
  ASSERT_FALSE(store->Add({"+.example.com", {"tls://8.8.8.8:853", "1.1.1.1"}}));
  EXPECT_EQ(Slurp(path),
            "[\n"
            "  {\n"
            "    \"domain\": \"+.example.com\",\n"
            "    \"nameservers\": [\n"
            "      \"tls://8.8.8.8:853\",\n"
            "      \"1.1.1.1\"\n"
            "    ]\n"
            "  }\n"
            "]");
  ASSERT_FALSE(store->Add({"a<b>&\"q\\\x01\xc3\xa9\xff\xe2\x80\xa8", {}}));
  const std::string text = Slurp(path);
  EXPECT_NE(text.find("    \"domain\": \"a\\u003cb\\u003e\\u0026\\\"q\\\\\\u0001\xc3\xa9\\ufffd\\u2028\",\n"
                      "    \"nameservers\": []\n  }\n]"),
            std::string::npos)
      << text;
  // The file reads back as it was written, apart from the invalid byte.
  auto reread = DecodePolicies(text);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ((*reread)[1].domain, "a<b>&\"q\\\x01\xc3\xa9\xef\xbf\xbd\xe2\x80\xa8");
  ASSERT_TRUE(store->Remove("+.example.com"));
  ASSERT_TRUE(store->Remove((*reread)[1].domain));
  EXPECT_EQ(Slurp(path), "[]");
}

TEST_F(PolicyStoreTest, Reading) {
  const struct {
    std::string text;
    std::vector<PolicyEntry> want;
  } cases[] = {
      {"null", {}},
      {"[]", {}},
      {" [ null ] ", {PolicyEntry{}}},
      {R"([{"Domain":"+.a","NAMESERVERS":["1.1.1.1"],"extra":{"x":1}}])", {{"+.a", {"1.1.1.1"}}}},
      {R"([{"domain":"+.a","nameservers":null}])", {{"+.a", {}}}},
      {R"([{"domain":"first","DOMAIN":"second"}])", {{"second", {}}}},
      {R"([{"domain":"x"},{"domain":"x"}])", {{"x", {}}, {"x", {}}}},  // hand-made duplicates stay
  };
  for (const auto& c : cases) {
    Spit(Path("p.json"), c.text);
    auto store = PolicyStore::NewPolicyStore(Path("p.json"));
    ASSERT_TRUE(store.ok()) << c.text << ": " << store.error().Text();
    EXPECT_EQ((*store)->List(), c.want) << c.text;
  }
}

TEST_F(PolicyStoreTest, DamagedFilesFailAndAreLeftAlone) {
  for (const std::string text : {"{\"domain\":\"x\"}", "", "[", "[1]", "[{\"domain\":5}]",
                                 "[{\"nameservers\":\"1.1.1.1\"}]", "[] []"}) {
    Spit(Path("p.json"), text);
    auto store = PolicyStore::NewPolicyStore(Path("p.json"));
    ASSERT_FALSE(store.ok()) << text;
    EXPECT_EQ(store.error().Text().rfind("decode policy file " + Path("p.json") + ": ", 0), 0u)
        << store.error().Text();
    EXPECT_EQ(Slurp(Path("p.json")), text);
  }
  // Damaged after opening: a change neither overwrites the file nor pretends to have saved.
  Spit(Path("p.json"), R"([{"domain":"+.a","nameservers":["1.1.1.1"]}])");
  auto store = *PolicyStore::NewPolicyStore(Path("p.json"));
  Spit(Path("p.json"), "{broken");
  EXPECT_TRUE(store->Add({"+.b", {"9.9.9.9"}}));
  EXPECT_FALSE(store->Remove("+.a").ok());
  EXPECT_TRUE(store->Clear());
  EXPECT_EQ(Slurp(Path("p.json")), "{broken");
}

TEST_F(PolicyStoreTest, AddRemoveList) {
  auto store = *PolicyStore::NewPolicyStore(Path("p.json"));
  ASSERT_FALSE(store->Add({"+.a.com", {"1.1.1.1"}}));
  ASSERT_FALSE(store->Add({"+.b.com", {"2.2.2.2"}}));
  ASSERT_FALSE(store->Add({"+.B.com", {"3.3.3.3"}}));  // comparison is exact
  const Error dup = store->Add({"+.a.com", {"9.9.9.9"}});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Text(), "domain \"+.a.com\" already exists");

  auto snapshot = store->List();
  EXPECT_EQ(Domains(snapshot), (std::vector<std::string>{"+.a.com", "+.b.com", "+.B.com"}));
  EXPECT_EQ(store->Remove("+.b.com").value(), true);
  EXPECT_EQ(store->Remove("+.b.com").value(), false);
  EXPECT_EQ(store->Remove("b.com").value(), false);
  EXPECT_EQ(snapshot.size(), 3u);  // a copy, not a view
  EXPECT_EQ(Domains(store->GetPolicies()), (std::vector<std::string>{"+.a.com", "+.B.com"}));
  EXPECT_EQ(Domains(*DecodePolicies(Slurp(Path("p.json")))),
            (std::vector<std::string>{"+.a.com", "+.B.com"}));

  ASSERT_FALSE(store->Clear());
  EXPECT_TRUE(store->List().empty());
  EXPECT_EQ(Slurp(Path("p.json")), "[]");
  // Writes leave nothing behind but the file and its lock.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"p.json", "p.json.lock"}));
}

TEST_F(PolicyStoreTest, TwoStoresKeepEachOthersChanges) {
  const std::string path = Path("p.json");
  auto server = *PolicyStore::NewPolicyStore(path);
  auto command = *PolicyStore::NewPolicyStore(path);
  ASSERT_FALSE(command->Add({"+.from-command", {"1.1.1.1"}}));
  ASSERT_FALSE(server->Add({"+.from-server", {"2.2.2.2"}}));  // must not drop the command's entry
  EXPECT_EQ(Domains(*DecodePolicies(Slurp(path))),
            (std::vector<std::string>{"+.from-command", "+.from-server"}));
  const Error dup = server->Add({"+.from-command", {"3.3.3.3"}});  // seen although added elsewhere
  ASSERT_TRUE(dup);
  EXPECT_EQ(command->Remove("+.from-server").value(), true);  // known only through the file
  EXPECT_EQ(Domains(*DecodePolicies(Slurp(path))), (std::vector<std::string>{"+.from-command"}));
  EXPECT_EQ(Domains(command->List()), (std::vector<std::string>{"+.from-command"}));
}

// The server's view of changes another process made: a reload tells whether anything changed, so
// that the store's own changes, which it already holds, cost no second rebuild.
TEST_F(PolicyStoreTest, ReloadSeesOnlyOtherStoresChanges) {
  const std::string path = Path("p.json");
  auto server = *PolicyStore::NewPolicyStore(path);
  auto command = *PolicyStore::NewPolicyStore(path);
  EXPECT_EQ(server->Reload().value(), false);  // no file yet: nothing
  ASSERT_FALSE(server->Add({"+.from-server", {"2.2.2.2"}}));
  EXPECT_EQ(server->Reload().value(), false);  // its own change
  ASSERT_FALSE(command->Add({"+.from-command", {"1.1.1.1"}}));
  EXPECT_EQ(Domains(server->List()), (std::vector<std::string>{"+.from-server"}));
  EXPECT_EQ(server->Reload().value(), true);
  EXPECT_EQ(Domains(server->List()), (std::vector<std::string>{"+.from-server", "+.from-command"}));
  EXPECT_EQ(server->Reload().value(), false);
  // A damaged file leaves the list as it is.
  Spit(path, "[{");
  auto damaged = server->Reload();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Text().rfind("decode policy file " + path + ": ", 0), 0u) << damaged.error().Text();
  EXPECT_EQ(Domains(server->List()), (std::vector<std::string>{"+.from-server", "+.from-command"}));
  fs::remove(path);  // removed: no policies
  EXPECT_EQ(server->Reload().value(), true);
  EXPECT_TRUE(server->List().empty());
}

TEST_F(PolicyStoreTest, ConcurrentStoresLoseNothing) {
  const std::string path = Path("p.json");
  constexpr int kStores = 4, kAdds = 25;
  std::latch go(kStores);
  std::vector<std::thread> threads;
  for (int s = 0; s < kStores; ++s) {
    threads.emplace_back([&, s] {
      // Four stores in tight loops take the lock in no fair order; on a busy machine one of them may
      // wait longer than a user would be asked to.
      auto store = *PolicyStore::NewPolicyStore(path, std::chrono::seconds(60));
      go.arrive_and_wait();
      for (int i = 0; i < kAdds; ++i) {
        const Error err =
            store->Add({"+.s" + std::to_string(s) + "-" + std::to_string(i) + ".com", {"1.1.1.1"}});
        EXPECT_FALSE(err) << err.Text();
        if (i % 5 == 4) {
          auto removed = store->Remove("+.s" + std::to_string(s) + "-" + std::to_string(i) + ".com");
          EXPECT_TRUE(removed.ok() && *removed);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto entries = DecodePolicies(Slurp(path));
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), static_cast<size_t>(kStores * (kAdds - kAdds / 5)));
  std::set<std::string> unique;
  for (const auto& d : Domains(*entries)) unique.insert(d);
  EXPECT_EQ(unique.size(), entries->size());
}

TEST_F(PolicyStoreTest, FailedWritesAreReportedAndLeaveTheFileAsItWas) {
  const std::string path = Path("p.json");
  const std::string before = R"([{"domain":"+.a","nameservers":["1.1.1.1"]}])";
  Spit(path, before);
  auto r = testing::RunInChild([&](std::string& text) {
    auto store = *PolicyStore::NewPolicyStore(path);
    testing::ForbidFileWrites();
    auto remove = [&] {
      auto removed = store->Remove("+.a");
      return removed.ok() ? Error() : removed.error();
    };
    for (const Error& err : {store->Add({"+.b", {"2.2.2.2"}}), remove(), store->Clear()}) {
      if (!err) return 1;
      text += err.Text() + "\n";
    }
    return 0;
  });
  ASSERT_EQ(r.status, 0) << "a change was reported as saved";
  EXPECT_NE(r.text.find("file too large"), std::string::npos) << r.text;
  EXPECT_EQ(Slurp(path), before);
}

TEST_F(PolicyStoreTest, ReplacedFileKeepsItsOwnerAndMode) {
  const std::string path = Path("p.json");
  Spit(path, "[]");
  // As root, the file of another user (as after `sudo policy add` on the user's own file); otherwise
  // our own file, whose owner must stay ours all the same.
  const uid_t uid = ::geteuid() == 0 ? 4242 : ::geteuid();
  const gid_t gid = ::geteuid() == 0 ? 4343 : ::getegid();
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto store = *PolicyStore::NewPolicyStore(path);
  ASSERT_FALSE(store->Add({"+.a", {"1.1.1.1"}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PolicyStoreTest, UnwritableFolder) {
  Spit(Path("file"), "x");
  auto under_file = PolicyStore::NewPolicyStore(Path("file/sub/p.json"));
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().Text(), "open " + Path("file/sub/p.json") + ": not a directory");

  // The folder's name is taken by a dangling link: the file is missing, and the folder cannot be made.
  fs::create_symlink(Path("nowhere/at/all"), Path("link"));
  auto dangling = PolicyStore::NewPolicyStore(Path("link/p.json"));
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().Text(), "mkdir " + Path("link") + ": file exists");
}

TEST(NormalizeDomain, AddsWildcardToPlainNames) {
  const struct {
    std::string in, want;
  } cases[] = {{"", ""},
               {"example.com", "+.example.com"},
               {"+.example.com", "+.example.com"},
               {".example.com", ".example.com"},
               {"*.example.com", "*.example.com"},
               {"EXAMPLE.com ", "+.EXAMPLE.com "},
               {"*example.com", "+.*example.com"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeDomain(c.in), c.want) << c.in;
}

TEST(DefaultPolicyFile, UnderTheUserConfigFolder) {
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/conf");
  EXPECT_EQ(DefaultPolicyFile(), "/conf/ombrix-dns/policy.json");
  testing::ScopedEnv relative("XDG_CONFIG_HOME", "relative");
  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(DefaultPolicyFile(), "ombrix-dns-policy.json");
}

}  // namespace
}  // namespace ombrix::policy

namespace ombrix::policy {
namespace {

TEST(DecodePolicyEntry, RequestBodies) {
  auto e =
      DecodePolicyEntry(" {\"DOMAIN\":\"a.com\",\"NameServers\":[\"1.1.1.1\",\"tls://x\"],\"x\":1} \r\n\t");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(*e, (PolicyEntry{"a.com", {"1.1.1.1", "tls://x"}}));
  EXPECT_EQ(*DecodePolicyEntry(R"({"domain":"a","domain":"b"})"),
            (PolicyEntry{"b", {}}));  // the later key wins
  EXPECT_EQ(*DecodePolicyEntry("null"), PolicyEntry{});
  // The remove body reads only the domain.
  EXPECT_EQ(*DecodePolicyEntry(R"({"domain":"a","nameservers":5})", true), (PolicyEntry{"a", {}}));
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"[1]", "the body must be an object, not array"},
      {R"({"domain":5})", "the body \"domain\" must be a string, not number"},
      {R"({"domain":"a","nameservers":"1.1.1.1"})", "the body \"nameservers\" must be an array, not string"},
      // Nothing may follow the object: a body is one JSON value, not the start of a stream.
      {R"({"domain":"a"} trailing junk)", "expected end of input"},
      {R"({"domain":"a"}{"domain":"b"})", "expected end of input"},
  };
  for (const auto& [body, want] : bad) {
    auto r = DecodePolicyEntry(body);
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().Text().find(want), std::string::npos) << r.error().Text();
  }
}

TEST(PolicyStoreErrors, AlreadyExistsIsToldFromOtherFailures) {
  char tmpl[] = "/tmp/ombrix-policy-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto store = PolicyStore::NewPolicyStore(std::string(tmpl) + "/p.json");
  ASSERT_TRUE(store);
  ASSERT_FALSE((*store)->Add({"+.a", {"1.1.1.1"}}));
  Error err = (*store)->Add({"+.a", {"9.9.9.9"}});
  EXPECT_EQ(err.Text(), "domain \"+.a\" already exists");
  EXPECT_TRUE(err.Is(ErrDomainExists()));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace ombrix::policy
