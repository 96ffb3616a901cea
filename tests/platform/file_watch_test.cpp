// The watch on a file: each change, however it is written (a rename over the file, a write in
// place, creation, removal), gives one call once the file has stayed quiet; other files in the
// folder give none.
#include "platform/file_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace ombrix::platform {
namespace {

namespace fs = std::filesystem;

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombrix-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/policy.json";
  }
  void TearDown() override {
    watch_.reset();
    fs::remove_all(dir_);
  }

  // Each call records what the file holds then ("-" when there is none), as the server reads it.
  void Watch() {
    auto w = FileWatch::Start(file_, kQuiet, [this] {
      auto text = ReadFile(file_);
      std::lock_guard lk(mu_);
      seen_.push_back(text ? *text : "-");
      cv_.notify_all();
    });
    ASSERT_TRUE(w) << w.error().Text();
    watch_ = std::move(*w);
  }
  // Waits (a long while at most: the machine may be busy) until `n` calls were made.
  std::vector<std::string> WaitCalls(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return seen_.size() >= n; });
    return seen_;
  }

  static constexpr std::chrono::milliseconds kQuiet{100};
  std::string dir_, file_;
  std::unique_ptr<FileWatch> watch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

TEST_F(FileWatchTest, EveryKindOfChangeGivesOneCall) {
  Watch();
  // Files beside it do not count: the writer's temporary file and lock, a log, the PID file.
  std::ofstream(dir_ + "/policy.json.lock") << "";
  std::ofstream(dir_ + "/ombrix-dns.pid") << "42";
  ASSERT_FALSE(WriteFileAtomic(file_, "one", 0600));  // created by a rename over its name
  EXPECT_EQ(WaitCalls(1), std::vector<std::string>{"one"});
  ASSERT_FALSE(WriteFileAtomic(file_, "two", 0600));  // replaced by a rename
  EXPECT_EQ(WaitCalls(2), (std::vector<std::string>{"one", "two"}));
  {
    std::ofstream in_place(file_, std::ios::trunc);  // truncated, written, closed: one change
    in_place << "three";
    in_place.flush();
    in_place << "!";
  }
  EXPECT_EQ(WaitCalls(3), (std::vector<std::string>{"one", "two", "three!"}));
  fs::remove(file_);
  EXPECT_EQ(WaitCalls(4), (std::vector<std::string>{"one", "two", "three!", "-"}));
  watch_.reset();  // waits for a call in progress; none begins afterwards
  std::lock_guard lk(mu_);
  EXPECT_EQ(seen_.size(), 4u);
}

TEST_F(FileWatchTest, BurstIsOneCall) {
  Watch();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(WriteFileAtomic(file_, std::to_string(i), 0600));
  EXPECT_EQ(WaitCalls(1), std::vector<std::string>{"19"});
  ASSERT_FALSE(WriteFileAtomic(file_, "after", 0600));
  // Had the burst given a second call, "19" would be in its place.
  EXPECT_EQ(WaitCalls(2), (std::vector<std::string>{"19", "after"}));
}

TEST(FileWatch, FolderMustExist) {
  auto w = FileWatch::Start("/nonexistent-ombrix-folder/policy.json", std::chrono::milliseconds(100), [] {});
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Text().find("/nonexistent-ombrix-folder"), std::string::npos) << w.error().Text();
}

}  // namespace
}  // namespace ombrix::platform
