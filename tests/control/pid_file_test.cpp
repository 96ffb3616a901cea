// The PID file: written whole with its folders, read back strictly, removed quietly.
#include "control/pid_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ombrix::control {
namespace {

using PidFile = testing::TempDirTest;

TEST_F(PidFile, WriteReadRemove) {
  // The path sits two folders deep in folders that do not exist yet, so WritePidFile has to create
  // both before it can write the file.
  const std::string path = Path("a/b/ombrix-dns.pid");
  // WritePidFile returns an Error that tests false on success.
  ASSERT_FALSE(WritePidFile(path));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::to_string(::getpid()));  // no line end
  // The others-write permission bit must be clear on the written file, whatever else the mode
  // allows.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);
  auto pid = ReadPidFile(path);
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_EQ(*pid, ::getpid());
  RemovePidFile(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  RemovePidFile(path);  // already gone: nothing to report
  // Once the file is gone, reading fails with an error carrying the no-such-file code, so a caller
  // can tell a missing file from a malformed one.
  EXPECT_TRUE(ReadPidFile(path).error().HasCode(std::make_error_code(std::errc::no_such_file_or_directory)));
}

TEST_F(PidFile, OnlyAPositiveNumberIsAnId) {
  const std::string path = Path("x.pid");
  // Surrounding blanks and a CR LF line end are trimmed, so " 42\r\n" reads as 42.
  for (const auto& [text, want] : std::vector<std::pair<std::string, int>>{{" 42\r\n", 42}, {"7", 7}}) {
    std::ofstream(path) << text;
    auto pid = ReadPidFile(path);
    ASSERT_TRUE(pid) << text;
    EXPECT_EQ(*pid, want);
  }
  // Rejected: empty or blank text, letters, trailing junk, zero, a negative number, an explicit
  // plus sign and a value too big to be an id.
  for (const std::string bad : {"", "  \n", "abc", "12x", "0", "-1", "+5", "99999999999999999999"}) {
    std::ofstream(path) << bad;
    auto pid = ReadPidFile(path);
    ASSERT_FALSE(pid) << bad;
    // Each parse failure names the file in a fixed "parse PID file <path>: " prefix.
    EXPECT_TRUE(pid.error().Text().starts_with("parse PID file " + path + ": ")) << pid.error().Text();
  }
}

TEST_F(PidFile, UnwritableFolderIsAnError) {
  // A plain file stands where a folder is needed, so creating the folder fails with "not a
  // directory", and the error names that path.
  std::ofstream(Path("file")) << "x";
  Error err = WritePidFile(Path("file/ombrix-dns.pid"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "mkdir " + Path("file") + ": not a directory");
}

TEST(DefaultPidFile, InTheUsersConfigurationFolder) {
  // An absolute XDG_CONFIG_HOME is used, with an ombrix-dns folder under it.
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
  EXPECT_EQ(DefaultPidFile(), "/x/conf/ombrix-dns/ombrix-dns.pid");
  // A relative XDG_CONFIG_HOME is ignored, and with HOME unset as well the default falls back to
  // the bare file name.
  testing::ScopedEnv relative("XDG_CONFIG_HOME", "relative");
  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(DefaultPidFile(), "ombrix-dns.pid");
}

}  // namespace
}  // namespace ombrix::control
