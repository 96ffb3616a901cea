// Other processes: which program a process runs, the terminate request, Windows argument quoting,
// and the console's stop requests.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/stop_signals.h"

namespace ombrix::platform {
namespace {

TEST(Process, ImagePathOfThisAndOfOtherProcesses) {
  auto self = ProcessImagePath(CurrentPid());
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(*self, *ExecutablePath());

  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // The image switches to sleep once exec has happened.
  Result<std::string> image = Error::New("not yet");
  for (int i = 0; i < 200; ++i) {
    image = ProcessImagePath(child);
    if (image && !SameProgram(*image, *self)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->ends_with("/sleep")) << *image;
  ASSERT_FALSE(KillProcess(child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // Gone now: no such process, for the check and for the signal alike.
  auto gone = ProcessImagePath(child);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().HasCode(std::make_error_code(std::errc::no_such_process))) << gone.error().Text();
  EXPECT_EQ(KillProcess(child).Text(), "kill " + std::to_string(child) + ": no such process");
  // Ids that would reach process groups are never signalled.
  for (int pid : {0, -1}) {
    EXPECT_EQ(KillProcess(pid).Text(), "kill " + std::to_string(pid) + ": not a process id");
    EXPECT_FALSE(ProcessImagePath(pid));
  }
}

TEST(Process, SameProgram) {
  EXPECT_TRUE(SameProgram("/opt/a/ombrix-dns", "/home/u/build/bin/ombrix-dns"));
  EXPECT_TRUE(SameProgram("/opt/a/ombrix-dns (deleted)", "/opt/a/ombrix-dns"));
  EXPECT_FALSE(SameProgram("/usr/bin/sleep", "/opt/a/ombrix-dns"));
  EXPECT_FALSE(SameProgram("/opt/ombrix-dns/sleep", "/opt/a/ombrix-dns"));
  EXPECT_FALSE(SameProgram("/opt/a/ombrix-dns-old", "/opt/a/ombrix-dns"));
  EXPECT_FALSE(SameProgram("", "ombrix-dns"));
}

TEST(Process, QuoteWindowsArg) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},              // no blank, no quote: as it is
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // a final backslash before the closing quote doubles
      {"a\\\"b c", "\"a\\\\\\\"b c\""},        // backslashes before a quote double, plus one
      {"line\nbreak", "\"line\nbreak\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteWindowsArg(in), want) << in;
}

TEST(Process, PowerShellIsWindowsOnly) {
  Error err = RunPowerShell("Write-Output 'x'");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the firewall command needs Windows Firewall, which this system does not have");
}

TEST(StopSignals, EachRequestIsReportedWithItsExitStatus) {
  std::mutex mu;
  std::vector<int> got;
  {
    StopSignals signals([&](int status) {
      std::lock_guard lk(mu);
      got.push_back(status);
    });
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::kill(::getpid(), sig);
    // A pipe whose reader is gone no longer ends the process.
    ::kill(::getpid(), SIGPIPE);
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu);
        if (got.size() == 3) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{129, 130, 143}));
  std::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace ombrix::platform
