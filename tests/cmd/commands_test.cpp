/*
 * Tests the command-line front end through RunMain, with its output and error streams captured as
 * text. It covers the usage text, command dispatch, where help and mistakes are written, flag
 * errors with exit status 2, the policy subcommands run against a file in a temporary folder, and
 * failures from unreadable or unwritable policy files and lock files owned by another user. Cases
 * that restrict file writes or change the user run in a child process, so those changes stay out
 * of the test process.
 */
#include "cmd/ombrix-dns/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "policy/policy_store.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace ombrix::cmd {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

// Captures both streams so each case can compare the exact text as well as the status.
Outcome Main(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = RunMain(args, out, err);
  return {status, out.str(), err.str()};
}

// The reference usage text, used by the dispatch cases to match whole outputs.
std::string Usage() {
  std::ostringstream s;
  PrintUsage(s);
  return s.str();
}

TEST(Usage, TextAndVersion) {
  const std::string usage = Usage();
  // The usage text is compared piece by piece; its beginning, some middle lines and its end must
  // match character for character.
  EXPECT_TRUE(usage.starts_with("ombrix-dns 1.0.0 - Standalone DNS proxy server\n\nUsage:\n")) << usage;
  EXPECT_NE(
      usage.find("\n  firewall   Add Windows Firewall rule (run as admin, --name to customize rule name)\n"),
      std::string::npos);
  EXPECT_NE(
      usage.find("\n  -u, --upstream string        Upstream DNS server (repeatable, optional; uses system "
                 "DNS if omitted)\n"),
      std::string::npos);
  EXPECT_TRUE(
      usage.ends_with("\nPolicy Examples:\n  ombrix-dns policy add example.com tls://8.8.8.8:853 1.1.1.1\n"
                      "  ombrix-dns policy remove example.com\n  ombrix-dns policy list\n\n"));
  EXPECT_NE(
      usage.find(
          "\n  service    Windows service: install [start options] | uninstall | start | stop | status\n"),
      std::string::npos);
  EXPECT_NE(
      usage.find("\n  --set-system-dns             Point Windows' DNS at this server while it runs (run as "
                 "admin)\n"),
      std::string::npos);
  // What `ombrix-dns start` with every default does: fake addresses, everything else forwarded.
  EXPECT_NE(usage.find("\n  # Minimal: forward to the system's DNS server (fake-ip mode, listening on :53)\n"
                       "  ombrix-dns start\n"),
            std::string::npos);
  EXPECT_NE(
      usage.find("\n  --fakeip-range6 string       FakeIP IPv6 CIDR for AAAA answers with --ipv6 (default: "
                 "none)\n"),
      std::string::npos);
  // The count of lines is pinned: adding or removing any usage line, even a blank one, fails here.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 53);
}

TEST(Dispatch, Commands) {
  const std::string usage = Usage();
  // Each row gives the arguments, the exit status and the exact output and error text. No
  // arguments gives status 1 with the usage on standard error, while an explicit help gives status
  // 0 on standard output. Command names are case-sensitive ("Start" is unknown), and a lone global
  // option with no command prints just the usage. In the start row the flags stop at "x", so
  // "--nope" is never parsed, and the ftp scheme is the error reported. The firewall row prints
  // its hint on standard output and the error on standard error.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      // Asked for, the usage goes to standard output (`ombrix-dns help | less`); after a mistake, to
      // standard error with the mistake.
      {{}, 1, "", usage},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"version"}, 0, "ombrix-dns 1.0.0\n", ""},
      {{"version", "extra"}, 0, "ombrix-dns 1.0.0\n", ""},
      {{"Start"}, 1, "", "Unknown command: Start\n\n" + usage},
      {{"--policy-file", "p.json"}, 1, "", usage},
      {{"-help"}, 1, "", "Unknown command: -help\n\n" + usage},
      {{"start", "-u", "ftp://x", "x", "--nope"},
       1,
       "",
       "Warning: ignored from \"x\" on: the start flags end at the first argument that is not a flag\n"
       "Error: parse nameserver: nameserver[0] unsupported scheme: ftp\n"
       "  supported schemes: udp, tcp, tls, https, http, quic and rcode\n"},  // parsing stops at x
      {{"firewall", "--name", "Bob's DNS"},
       1,
       "Hint: Run this command as Administrator\n",
       "Error: the firewall command needs Windows Firewall, which this system does not have\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = Main(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

// Flag-parse errors exit with status 2. A subcommand's own help exits with 0 but still writes to
// standard error, so standard output is always expected to be empty.
TEST(Dispatch, FlagErrorsAndHelpOfTheCommands) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  } cases[] = {
      {{"start", "--policy-file"}, 2, "flag needs an argument: -policy-file"},
      {{"start", "--undefined"}, 2, "flag provided but not defined: -undefined"},
      {{"start", "-h"}, 0, "Usage of start:"},
      {{"stop", "--control-port", "x"}, 2, "invalid value \"x\" for flag -control-port: parse error"},
      {{"stop", "--help"}, 0, "Usage of stop:"},
      {{"firewall", "--name"}, 2, "flag needs an argument: -name"},
      {{"firewall", "-help"}, 0, "Usage of firewall:"},
  };
  for (const auto& c : cases) {
    const Outcome r = Main(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, "") << label;
    // Only the first line is compared. If there is no newline, find gives npos and the whole text
    // is compared.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << label;
  }
  // The per-flag help lists each flag's default value, here the control port and the rule name.
  EXPECT_NE(Main({"stop", "-h"}).err.find("  -control-port int\n    \tcontrol API port (default 5380)\n"),
            std::string::npos);
  EXPECT_NE(Main({"firewall", "-h"})
                .err.find("  -name string\n    \tfirewall rule display name (default "
                          "\"ombrix-dns\")\n"),
            std::string::npos);
}

using PolicyCommand = testing::TempDirTest;

// The steps share one policy file, so each sees what the earlier ones stored. A domain without a
// prefix is stored as "+.domain": adding "+.example.com" after "example.com" is a duplicate, and
// error messages name the prefixed form. Rejected entries are not written. The listing puts short
// domains in a padded column, while the long one is followed by a single space. Extra arguments
// after list and remove are ignored, and ls and rm work as aliases.
TEST_F(PolicyCommand, Transcript) {
  const std::string file = Path("conf/policy.json");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } steps[] = {
      {{"policy", "list"}, 0, "No policies configured\n", ""},
      {{"policy"}, 1, "", "Usage: ombrix-dns policy <add|remove|list> [args...]\n"},
      {{"policy", "frob"}, 1, "", "Unknown policy subcommand: frob\n"},
      {{"policy", "add", "example.com"}, 1, "", "Usage: ombrix-dns policy add <domain> <nameserver...>\n"},
      {{"policy", "add", "example.com", "tls://8.8.8.8:853", "1.1.1.1"},
       0,
       "Added policy: example.com -> tls://8.8.8.8:853, 1.1.1.1\n",
       ""},
      {{"policy", "add", "+.example.com", "9.9.9.9"},
       1,
       "",
       "Error: domain \"+.example.com\" already exists\n"},
      // Refused with the words a start would warn with, and not stored.
      {{"policy", "add", "*.lan", "not a server"},
       1,
       "",
       "Error: invalid nameserver \"not a server\" in policy for *.lan: nameserver[0] format error: invalid "
       "host \"not a server\"\n"},
      {{"policy", "add", "h*.lab.test", "1.1.1.1"},
       1,
       "",
       "Error: invalid domain \"+.h*.lab.test\": a \"*\" must be a whole label\n"
       "  \"*\" stands for exactly one whole label (*.example.com); \"+.example.com\" covers example.com and "
       "every name under it\n"},
      {{"policy", "add", "x.test", "127.0.0.1:5353"},
       1,
       "",
       "Error: invalid nameserver \"127.0.0.1:5353\" in policy for +.x.test: nameserver[0] format error: "
       "parse "
       "\"127.0.0.1:5353\": first path segment in URL cannot contain colon\n"
       "  did you mean udp://127.0.0.1:5353?\n"},
      // Stored, with a word on what will not do what it says.
      {{"policy", "add", "*.lan", "https://192.168.1.1/dns-query#h3=yes"},
       0,
       "Added policy: *.lan -> https://192.168.1.1/dns-query#h3=yes\n",
       "Warning: nameserver \"https://192.168.1.1/dns-query#h3=yes\": h3=yes leaves h3 off: only \"true\" "
       "turns "
       "it on\n"},
      {{"policy", "add", "a-very-long-domain-name.example.org", "1.1.1.1"},
       0,
       "Added policy: a-very-long-domain-name.example.org -> 1.1.1.1\n",
       ""},
      {{"policy", "ls", "ignored"},
       0,
       "+.example.com                  tls://8.8.8.8:853, 1.1.1.1\n"
       "*.lan                          https://192.168.1.1/dns-query#h3=yes\n"
       "+.a-very-long-domain-name.example.org 1.1.1.1\n",
       ""},
      {{"policy", "remove"}, 1, "", "Usage: ombrix-dns policy remove <domain>\n"},
      {{"policy", "remove", "example.com", "ignored"}, 0, "Removed policy: example.com\n", ""},
      {{"policy", "rm", "example.com"}, 1, "", "Domain \"example.com\" not found\n"},
      {{"policy", "rm", "*.lan"}, 0, "Removed policy: *.lan\n", ""},
  };
  for (const auto& s : steps) {
    // The option is taken out wherever it stands.
    std::vector<std::string> args = s.args;
    // With an odd number of arguments the option goes in front; with an even number it goes at the
    // end. For example, {"policy"} becomes {"--policy-file", file, "policy"}, while {"policy",
    // "list"} becomes {"policy", "list", "--policy-file", file}.
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(args.size() % 2 ? 0 : args.size()),
                {"--policy-file", file});
    const Outcome r = Main(args);
    const std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(r.status, s.status) << label;
    EXPECT_EQ(r.out, s.out) << label;
    EXPECT_EQ(r.err, s.err) << label;
  }
  // After every step only the long-domain entry is left. The file holds a JSON array indented by
  // two spaces, with no newline at the end.
  EXPECT_EQ(*platform::ReadFile(file),
            "[\n  {\n    \"domain\": \"+.a-very-long-domain-name.example.org\",\n    \"nameservers\": [\n"
            "      \"1.1.1.1\"\n    ]\n  }\n]");
}

TEST_F(PolicyCommand, OnlyTheFirstPolicyFileOptionIsTaken) {
  // The first option uses a single dash, which is accepted too.
  const Outcome r = Main({"-policy-file", Path("one.json"), "policy", "add", "x.com", "1.1.1.1",
                          "--policy-file", Path("two.json")});
  // The second option was not taken out, so it would be a nameserver of the entry: refused.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: invalid nameserver \"--policy-file\" in policy for +.x.com: nameserver[0] format error: "
            "invalid host \"--policy-file\"\n");
  // Since the add is refused, neither file is created.
  EXPECT_FALSE(std::filesystem::exists(Path("one.json")));
  EXPECT_FALSE(std::filesystem::exists(Path("two.json")));
}

// Unlike the start, stop and firewall help, which goes to standard error, policy help goes to
// standard output with status 0, even when asked for after add.
TEST(PolicyHelp, AskedForGoesToStandardOutput) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"policy", "-h"}, {"policy", "--help"}, {"policy", "help"}, {"policy", "add", "-h"}}) {
    const Outcome r = Main(args);
    const std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(r.status, 0) << label;
    EXPECT_TRUE(r.out.starts_with("Usage: ombrix-dns policy <add|remove|list> [args...]\n\n")) << r.out;
    EXPECT_NE(r.out.find("\n  add <domain> <nameserver...>"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "") << label;
  }
}

TEST_F(PolicyCommand, FileErrors) {
  // A JSON object instead of an array makes every subcommand fail the same way, even rm of a
  // missing name.
  std::ofstream(Path("p.json")) << "{}";
  for (const auto& sub :
       std::vector<std::vector<std::string>>{{"list"}, {"add", "a.com", "1.1.1.1"}, {"rm", "a"}}) {
    std::vector<std::string> args{"--policy-file", Path("p.json"), "policy"};
    args.insert(args.end(), sub.begin(), sub.end());
    const Outcome r = Main(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: decode policy file " + Path("p.json") + ": expected an array of entries, not object\n");
  }
  std::ofstream(Path("file")) << "x";
  // A path through a regular file fails on open, and the error is reported with the full path.
  const Outcome r = Main({"--policy-file", Path("file/p.json"), "policy", "add", "a.com", "1.1.1.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: open " + Path("file/p.json") + ": not a directory\n");
}

// A change that could not be saved is an error, never "Removed policy": the next start would
// bring the entry back.
TEST_F(PolicyCommand, ChangesThatCannotBeSavedFail) {
  const std::string file = Path("policy.json");
  ASSERT_EQ(Main({"--policy-file", file, "policy", "add", "x", "1.1.1.1"}).status, 0);
  std::ifstream in(file);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& args : {std::vector<std::string>{"--policy-file", file, "policy", "rm", "x"},
                           std::vector<std::string>{"start", "--policy-file", file, "--clear-policies", "-l",
                                                    "127.0.0.1:1", "-u", "udp://127.0.0.1:9"}}) {
    // The write restriction is set in the child only, and the child reports its output and error
    // joined by "|".
    auto r = testing::RunInChild([&](std::string& text) {
      testing::ForbidFileWrites();
      auto o = Main(args);
      text = o.out + "|" + o.err;
      return o.status;
    });
    EXPECT_EQ(r.status, 1) << r.text;
    // The two commands report the failed write with different prefixes, and both must end with the
    // "file too large" reason.
    const std::string want_err = args[0] == "start" ? "|Error clearing policies: write " : "|Error: write ";
    EXPECT_NE(r.text.find(want_err), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("file too large\n"), std::string::npos) << r.text;
    std::ifstream again(file);
    // The failed change must leave the file byte for byte as it was before.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), before);
  }
}

// After one `sudo ombrix-dns policy add` the lock file belongs to root and the user cannot write
// it; locking needs no write access, so the user's next change still goes through.
TEST_F(PolicyCommand, LockFileOfAnotherUserStillLocks) {
  const std::string file = Path("policy.json");
  ASSERT_EQ(Main({"--policy-file", file, "policy", "add", "x", "1.1.1.1"}).status, 0);
  // A read-only lock file stands in for the one a root run leaves behind.
  ASSERT_EQ(::chmod((file + ".lock").c_str(), 0444), 0);
  auto r = testing::RunInChild([&](std::string& text) {
    // When run as root, the child gives the folder and the policy file to another user and
    // switches to it. If any step fails it returns 2 with a message. Without root it runs as the
    // current user against the read-only lock file.
    if (::geteuid() == 0) {
      // Become an ordinary user who owns the folder and the policy file, but not the lock file.
      constexpr uid_t kNobody = 65534;
      if (::chown(dir_.c_str(), kNobody, kNobody) != 0 || ::chown(file.c_str(), kNobody, kNobody) != 0 ||
          ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        text = "cannot become another user";
        return 2;
      }
    }
    auto o = Main({"--policy-file", file, "policy", "rm", "x"});
    text = o.out + "|" + o.err;
    return o.status;
  });
  EXPECT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(r.text, "Removed policy: x\n|");
  // A fresh list in the parent shows that the removal was saved, not just reported.
  EXPECT_EQ(Main({"--policy-file", file, "policy", "list"}).out, "No policies configured\n");
}

}  // namespace
}  // namespace ombrix::cmd
