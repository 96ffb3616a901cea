#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include "support/scoped_env.h"

namespace ombrix::platform {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombrix-platform-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST(Platform, UserConfigDirFollowsXdgThenHome) {
  testing::ScopedEnv home("HOME", "/home/u");
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
    EXPECT_EQ(*UserConfigDir(), "/x/conf");
  }
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(*UserConfigDir(), "/home/u/.config");
  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(UserConfigDir().ok());
}

TEST(Platform, ExecutablePathIsThisProgram) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(fs::path(*p).filename(), "platform_test");
}

TEST(Platform, PathTexts) {
  EXPECT_EQ(JoinPath("/home/u/.config", "ombrix-dns"), "/home/u/.config/ombrix-dns");
  EXPECT_EQ(JoinPath("/home/u/.config/", "policy.json"), "/home/u/.config/policy.json");
  EXPECT_EQ(JoinPath("/opt/b\xc3\xbcro", "f\xc3\xa9.json"), "/opt/b\xc3\xbcro/f\xc3\xa9.json");  // UTF-8 kept
  EXPECT_EQ(ParentDir("/var/log/ombrix.log"), "/var/log");
  EXPECT_EQ(ParentDir("ombrix.log"), "");
  EXPECT_EQ(ParentDir("logs/ombrix.log"), "logs");
  EXPECT_TRUE(IsAbsolutePath("/etc/x"));
  EXPECT_FALSE(IsAbsolutePath("x/y"));
}

TEST_F(TempDir, MkdirAllReadWrite) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_FALSE(MkdirAll(deep, 0755));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_FALSE(MkdirAll(deep, 0755));  // existing is fine

  const std::string file = deep + "/f.json";
  auto missing = ReadFile(file);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().HasCode(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(missing.error().Text(), "open " + file + ": no such file or directory");

  ASSERT_FALSE(WriteFileAtomic(file, "one", 0644));
  ASSERT_FALSE(WriteFileAtomic(file, "two", 0644));
  EXPECT_EQ(*ReadFile(file), "two");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_EQ(std::distance(fs::directory_iterator(deep), fs::directory_iterator()), 1);  // no temporaries left

  // Replacing keeps the file's permissions, and a link keeps pointing at the replaced file.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  fs::create_symlink(file, dir_ + "/link.json");
  ASSERT_FALSE(WriteFileAtomic(dir_ + "/link.json", "three", 0644));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/link.json"));
  EXPECT_EQ(*ReadFile(file), "three");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // ... but never more than the caller allows: a file of secrets left readable by others is closed.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_FALSE(WriteFileAtomic(file, "four", 0600));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file where a folder must go.
  const Error err = MkdirAll(file + "/sub", 0755);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("mkdir"), std::string::npos);
}

TEST_F(TempDir, FileLocksExcludeEachOther) {
  const std::string lock_path = dir_ + "/x.lock";
  int counter = 0;  // guarded only by the file lock
  constexpr int kThreads = 4, kRounds = 200;
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        auto lock = FileLock::Acquire(lock_path, std::chrono::seconds(30));
        ASSERT_TRUE(lock.ok()) << lock.error().Text();
        const int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

// A lock held for longer than the caller waits is an error that says so, not a wait without end;
// one released in time is taken. The lock file is its owner's alone.
TEST_F(TempDir, LockFileLeftOpenToOthersIsClosed) {
  const std::string lock_path = dir_ + "/old.lock";
  { std::ofstream(lock_path) << ""; }
  ASSERT_EQ(::chmod(lock_path.c_str(), 0644), 0);
  ASSERT_TRUE(FileLock::Acquire(lock_path, std::chrono::milliseconds(0)).ok());
  struct stat st;
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TempDir, FileLockWaitsAWhileOnly) {
  const std::string lock_path = dir_ + "/x.lock";
  auto held = FileLock::Acquire(lock_path, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.ok()) << held.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  const auto t0 = std::chrono::steady_clock::now();
  auto refused = FileLock::Acquire(lock_path, std::chrono::milliseconds(300));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().HasCode(std::make_error_code(std::errc::resource_unavailable_try_again)));
  EXPECT_EQ(refused.error().Text(), "lock " + lock_path + ": held by another process");

  std::optional<FileLock> holder(std::move(*held));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.reset();
  });
  auto taken = FileLock::Acquire(lock_path, std::chrono::seconds(30));
  release.join();
  EXPECT_TRUE(taken.ok()) << taken.error().Text();
}

}  // namespace
}  // namespace ombrix::platform
