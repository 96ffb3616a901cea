/*
 * Tests how the log file is set up: ResolveLogFilePath places relative paths in the executable's
 * directory and leaves absolute ones alone, SetupLogFile creates missing folders and appends to an
 * existing file, and paths that cannot be used yield errors whose text names the failing step.
 * SetupLogFile redirects the process-wide log output, so the fixture puts it back after each test.
 */
#include "log/log_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "log/log.h"
#include "log/output.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace ombrix::log {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public testing::TempDirTest {
 protected:
  // Points output back at stdout and restores the format the environment selects, so later tests
  // do not write into a removed temporary folder.
  void TearDown() override {
    log::SetOutput(stdout);
    log::SetFormat(log::FormatFromEnvironment());
    TempDirTest::TearDown();
  }
};

// `time="15:04:05" level=info msg="..."` with the current time of day.
void ExpectShortLine(const std::string& line, const std::string& msg) {
  // 34 is the fixed part of the line: 6 for `time="`, 8 for hh:mm:ss, 18 for `" level=info msg="`
  // and 2 for the closing quote and newline.
  ASSERT_EQ(line.size(), 34 + msg.size()) << line;
  EXPECT_EQ(line.substr(0, 6), "time=\"");
  const std::string t = line.substr(6, 8);
  // Only the shape is checked, since the time of day cannot be known in advance.
  EXPECT_TRUE(std::isdigit(t[0]) && std::isdigit(t[1]) && t[2] == ':' && t[5] == ':') << t;
  EXPECT_EQ(line.substr(14), "\" level=info msg=\"" + msg + "\"\n");
}

TEST_F(LogFileTest, RelativePathsLiveBesideTheProgram) {
  const fs::path exe_dir = fs::path(*platform::ExecutablePath()).parent_path();
  const std::string rel = "ombrix-log-test-" + std::to_string(::getpid()) + "/dns.log";
  EXPECT_EQ(ResolveLogFilePath(rel), (exe_dir / rel).string());
  EXPECT_EQ(ResolveLogFilePath("/abs/dns.log"), "/abs/dns.log");

  // SetupLogFile returns an Error that is false on success.
  ASSERT_FALSE(SetupLogFile(rel));
  log::Infoln("first {}", "line");
  const std::string full = (exe_dir / rel).string();
  // Lines are written by another thread, so the file holds nothing until Flush returns.
  log::Flush();
  const std::string first = *platform::ReadFile(full);
  // The folder beside the program is removed before checking the line, so a failed check does not
  // leave it behind.
  fs::remove_all(exe_dir / fs::path(rel).parent_path());
  ExpectShortLine(first, "first line");
}

TEST_F(LogFileTest, AppendsAcrossRestarts) {
  const std::string path = Path("logs/deeper/dns.log");
  ASSERT_FALSE(SetupLogFile(path));
  log::Infoln("one two");
  // The default level is info, so only two lines are expected.
  log::Debugln("not written");
  ASSERT_FALSE(SetupLogFile(path));  // as a second run would
  log::Infoln("three four");
  log::Flush();
  const std::string text = *platform::ReadFile(path);
  const size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // The first run's line is still there, which shows the second setup appended rather than
  // truncated.
  ExpectShortLine(text.substr(0, nl + 1), "one two");
  ExpectShortLine(text.substr(nl + 1), "three four");
}

TEST_F(LogFileTest, UnusablePathFails) {
  // Makes a regular file at `f` so that the next call finds a file where it needs a folder.
  ASSERT_FALSE(SetupLogFile(Path("f")));
  const Error err = SetupLogFile(Path("f/dns.log"));  // a file where the folder should be
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "mkdir " + Path("f") + ": not a directory");
  const Error dir = SetupLogFile(dir_);  // a folder where the file should be
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir.Text(), "open " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace ombrix::log
