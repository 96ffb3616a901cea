// stop's PID-file fall-back, which signals only an ombrix-dns, and the firewall command's script.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/ombrix-dns/commands.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ombrix::cmd {
namespace {

// The user's configuration folder (and so the default PID file) inside the test's folder.
class StopFallback : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    xdg_.emplace("XDG_CONFIG_HOME", dir_);
    pid_file_ = dir_ + "/ombrix-dns/ombrix-dns.pid";
  }
  void TearDown() override {
    xdg_.reset();
    TempDirTest::TearDown();
  }
  void WritePid(const std::string& text) {
    std::filesystem::create_directories(dir_ + "/ombrix-dns");
    std::ofstream(pid_file_) << text;
  }
  std::pair<int, std::string> Stop() {
    std::ostringstream out, err;
    const int status = StopByPidFile(out, err);
    return {status, out.str() + "|" + err.str()};
  }

  std::optional<testing::ScopedEnv> xdg_;
  std::string pid_file_;
};

TEST_F(StopFallback, NoPidFile) {
  EXPECT_EQ(Stop(), std::make_pair(1, "|No running instance found (PID file: " + pid_file_ + ")\n"));
  WritePid("garbage");
  EXPECT_EQ(Stop(), std::make_pair(1, "|No running instance found (PID file: " + pid_file_ + ")\n"));
}

// A PID file left behind names a process id that may now belong to anything: it is reported,
// never signalled.
TEST_F(StopFallback, AProcessThatIsNotOmbrixIsNotSignalled) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  std::string image;
  for (int i = 0; i < 200 && !image.ends_with("/sleep"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ec;
    image = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).string();
  }
  WritePid(std::to_string(child) + "\n");
  EXPECT_EQ(Stop(), std::make_pair(1, "|Error stopping process " + std::to_string(child) +
                                          ": the PID file is stale: process " + std::to_string(child) +
                                          " runs " + image + ", not ombrix-dns\n"));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still running
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  // Ended since: stale as well.
  EXPECT_EQ(Stop(), std::make_pair(1, "|Error stopping process " + std::to_string(child) +
                                          ": the PID file is stale: no process " + std::to_string(child) +
                                          " is running\n"));
  // The stop command's own id (a reused id can be anyone's, this one's too).
  WritePid(std::to_string(::getpid()));
  EXPECT_EQ(Stop(), std::make_pair(1, "|Error stopping process " + std::to_string(::getpid()) +
                                          ": the PID file is stale: " + std::to_string(::getpid()) +
                                          " is this stop command\n"));
  // Ids that would reach a process group or every process are no process ids.
  for (const std::string bad : {"0", "-1"}) {
    WritePid(bad);
    EXPECT_EQ(Stop(), std::make_pair(1, "|No running instance found (PID file: " + pid_file_ + ")\n"));
  }
}

TEST(Firewall, ScriptQuotesEveryValue) {
  EXPECT_EQ(FirewallScript("My DNS", "C:\\Tools\\ombrix-dns.exe"),
            "\n"
            "$rule = Get-NetFirewallRule -DisplayName 'My DNS' -ErrorAction SilentlyContinue\n"
            "if ($rule) {\n"
            "    Write-Output 'Rule already exists, updating...'\n"
            "    Set-NetFirewallRule -DisplayName 'My DNS' -Program 'C:\\Tools\\ombrix-dns.exe'\n"
            "} else {\n"
            "    New-NetFirewallRule -DisplayName 'My DNS' -Direction Inbound -Action Allow -Program "
            "'C:\\Tools\\ombrix-dns.exe' -Protocol Any -Enabled True\n"
            "    Write-Output 'Firewall rule added successfully'\n"
            "}\n");
  const std::string script = FirewallScript("Bob's DNS", "C:\\Users\\O'Neil\\ombrix-dns.exe");
  EXPECT_NE(script.find("-DisplayName 'Bob''s DNS' -ErrorAction"), std::string::npos) << script;
  EXPECT_NE(script.find("-Program 'C:\\Users\\O''Neil\\ombrix-dns.exe'\n"), std::string::npos) << script;
  // A name that tries to end the quoted string and run a command stays one literal text.
  EXPECT_EQ(PowerShellQuoted("x'; Remove-Item C:\\ -Recurse; '"), "x''; Remove-Item C:\\ -Recurse; ''");
  // PowerShell ends single-quoted strings at the typographic single quotes too.
  EXPECT_EQ(PowerShellQuoted("a\u2018b\u2019c\u201ad\u201be"),
            "a\u2018\u2018b\u2019\u2019c\u201a\u201ad\u201b\u201be");
  EXPECT_EQ(PowerShellQuoted("\u201c\"double\"\u201d \xe2\x80"), "\u201c\"double\"\u201d \xe2\x80");
}

}  // namespace
}  // namespace ombrix::cmd
