// Running other programs, which program a process runs, the terminate request, the Windows
// argument quoting, and the console's stop requests.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/stop_signals.h"
#include "support/eventually.h"

namespace ombrix::platform {
namespace {

TEST(Process, QuoteWindowsArg) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-NoProfile", "-NoProfile"},
      {"two words", R"("two words")"},
      {"", R"("")"},
      {R"("quoted")", R"("\"quoted\"")"},
      // Backslashes are literal unless a quote follows them, the closing quote included.
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {"tab\there", "\"tab\there\""},
      {"(Get-X | Where-Object {$_.Y}).Y", R"("(Get-X | Where-Object {$_.Y}).Y")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteWindowsArg(in), want) << in;
}

TEST(Process, RunCapturedTakesOnlyTheOutput) {
  auto r = RunCaptured("sh", {"-c", "echo out; echo err >&2; cat; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->output, "out\n");  // standard error discarded, standard input at its end at once

  auto missing = RunCaptured("ombrix-no-such-tool", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), R"(exec: "ombrix-no-such-tool": no such file or directory)");

  auto attached = RunAttached("sh", {"-c", "exit 5"});
  ASSERT_TRUE(attached.ok()) << attached.error().Text();
  EXPECT_EQ(*attached, 5);
}

TEST(Process, ImagePathAndTheTerminateRequest) {
  auto self = ProcessImagePath(CurrentPid());
  ASSERT_TRUE(self.ok()) << self.error().Text();
  EXPECT_EQ(*self, *ExecutablePath());

  const pid_t copy = ::fork();
  if (copy == 0) {
    ::pause();
    ::_exit(0);
  }
  const pid_t other = ::fork();
  if (other == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(copy, 0);
  ASSERT_GT(other, 0);
  EXPECT_TRUE(SameProgram(ProcessImagePath(copy).value(), *self));
  // The image switches to sleep once exec has happened.
  EXPECT_TRUE(testing::Eventually([&] { return !SameProgram(ProcessImagePath(other).value(), *self); },
                                  std::chrono::seconds(2)));

  ASSERT_FALSE(KillProcess(copy));
  int status = 0;
  ASSERT_EQ(::waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  auto gone = ProcessImagePath(copy);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().HasCode(std::make_error_code(std::errc::no_such_process))) << gone.error().Text();
  EXPECT_EQ(KillProcess(copy).Text(), "kill " + std::to_string(copy) + ": no such process");
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);

  // Ids that would reach process groups are never signalled.
  for (int pid : {0, -1}) {
    EXPECT_EQ(KillProcess(pid).Text(), "kill " + std::to_string(pid) + ": not a process id");
    EXPECT_FALSE(ProcessImagePath(pid).ok());
  }
}

TEST(Process, SameProgramByFileName) {
  EXPECT_TRUE(SameProgram("/opt/a/ombrix-dns", "/home/u/build/bin/ombrix-dns"));
  EXPECT_TRUE(SameProgram("/opt/a/ombrix-dns (deleted)", "/opt/a/ombrix-dns"));
  EXPECT_FALSE(SameProgram("/usr/bin/sleep", "/opt/a/ombrix-dns"));
  EXPECT_FALSE(SameProgram("/opt/ombrix-dns/sleep", "/opt/a/ombrix-dns"));
  EXPECT_FALSE(SameProgram("/opt/a/ombrix-dns-old", "/opt/a/ombrix-dns"));
  EXPECT_FALSE(SameProgram("", "ombrix-dns"));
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
