// Running other programs, what a process id names, and the Windows command-line quoting.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ombrix::platform {
namespace {

TEST(WindowsCommandLine, QuotesWhatTheRuntimeParserWouldSplitOrUnescape) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"powershell", "-NoProfile"}, R"(powershell -NoProfile)"},
      {{"two words"}, R"("two words")"},
      {{""}, R"("")"},
      {{R"("quoted")"}, R"("\"quoted\"")"},
      // Backslashes are literal unless a quote follows them, the closing quote included.
      {{R"(C:\dir\)"}, R"(C:\dir\)"},
      {{R"(C:\my dir\)"}, R"("C:\my dir\\")"},
      {{R"(a\"b)"}, R"("a\\\"b")"},
      {{R"(a\\b c)"}, R"("a\\b c")"},
      {{"tab\there"}, "\"tab\there\""},
      {{"(Get-X | Where-Object {$_.Y}).Y", "it's"}, R"("(Get-X | Where-Object {$_.Y}).Y" it's)"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsCommandLine(c.args), c.want) << c.want;
}

TEST(RunCaptured, OutputOnlyNoInputAndTheExitStatus) {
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

// A child process that waits for a signal; reaped by the test.
pid_t StartChild(bool same_program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!same_program) ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::pause();
    ::_exit(0);
  }
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(RunsThisProgram, OnlyALiveProcessOfTheSameProgramFile) {
  EXPECT_EQ(RunsThisProgram(CurrentProcessId()).value(), true);

  const pid_t copy = StartChild(true);
  const pid_t other = StartChild(false);
  ASSERT_GT(copy, 0);
  ASSERT_GT(other, 0);
  EXPECT_EQ(RunsThisProgram(copy).value(), true);
  // sleep may still be this program for a moment after fork: wait until it has exec'ed.
  for (int i = 0; i < 200 && RunsThisProgram(other).value(); ++i) ::usleep(10000);
  EXPECT_EQ(RunsThisProgram(other).value(), false);

  // The terminate request ends a process; an ended one is no longer this program.
  EXPECT_FALSE(RequestTerminate(copy));
  const int status = Reap(copy);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(RunsThisProgram(copy).value(), false);
  ::kill(other, SIGKILL);
  Reap(other);

  EXPECT_EQ(RunsThisProgram(0).value(), false);
  EXPECT_EQ(RequestTerminate(copy).Text(), "no such process");
}

}  // namespace
}  // namespace ombrix::platform
