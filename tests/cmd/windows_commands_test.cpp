// What the Windows-only commands do elsewhere, and their portable parts: the system DNS address
// for a listen address, --dns-adapters, and the service's stored command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cmd/ombrix-dns/commands.h"
#include "cmd/ombrix-dns/system_dns_switch.h"
#include "log/log_file.h"
#include "platform/platform.h"

namespace ombrix::cmd {
namespace {

// Each Windows-only command goes through RunMain on a build without Windows: every case must
// return 1, print nothing on standard output and write exactly the given error text. The cases
// cover a bare command, subcommands with flags and a flag of the start command, so every form of
// the same command gives the same refusal.
TEST(WindowsCommands, SayTheyNeedWindowsAndChangeNothing) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"service"}, "Error: the service command needs Windows\n"},
      {{"service", "install", "-l", "127.0.0.1:53"}, "Error: the service command needs Windows\n"},
      {{"service", "status"}, "Error: the service command needs Windows\n"},
      {{"dns", "restore"}, "Error: the dns command needs Windows\n"},
      {{"start", "-u", "rcode://refused", "-l", "127.0.0.1:53", "--set-system-dns"},
       "Error: --set-system-dns: this needs Windows\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(RunMain(c.args, out, err), 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), c.err) << ::testing::PrintToString(c.args);
  }
}

TEST(SystemDnsAddress, FromTheListenAddress) {
  const struct {
    std::string listen, address, error;
  } cases[] = {
      {":53", "127.0.0.1", ""},
      {"0.0.0.0:53", "127.0.0.1", ""},
      {"127.0.0.1:53", "127.0.0.1", ""},
      {"127.0.0.53:53", "127.0.0.53", ""},
      {"192.168.1.5:53", "192.168.1.5", ""},
      {"127.0.0.1:5353", "",
       "Windows asks its DNS servers on port 53 only, and the server listens on 127.0.0.1:5353"},
      {":053", "", "Windows asks its DNS servers on port 53 only, and the server listens on :053"},
      {"127.0.0.1:", "",
       "Windows asks its DNS servers on port 53 only, and the server listens on 127.0.0.1:"},
      {"[::1]:53", "", "the adapters' DNS servers are IPv4 addresses, and the server listens on [::1]:53"},
      {"[::]:53", "", "the adapters' DNS servers are IPv4 addresses, and the server listens on [::]:53"},
      {"localhost:53", "", "the listen address localhost:53 must be an IP address"},
      {"127.0.0.1", "", "address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    auto got = SystemDnsAddress(c.listen);
    // An empty error text marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.listen << ": " << got.error().Text();
      EXPECT_EQ(*got, c.address) << c.listen;
    } else {
      // Google Test builds the streamed message only when the assertion fails, that is when got
      // holds a value, so *got is valid there.
      ASSERT_FALSE(got) << c.listen << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.error) << c.listen;
    }
  }
}

// The names are split on commas and the spaces and tabs around each name are trimmed. Pieces left
// empty are dropped, so " , ," gives no names at all. Spaces inside a name, as in "vEthernet
// (Default Switch)", stay part of it.
TEST(SystemDnsAddress, AdapterNames) {
  EXPECT_EQ(SplitAdapterNames(""), std::vector<std::string>{});
  EXPECT_EQ(SplitAdapterNames(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(SplitAdapterNames("Wi-Fi"), std::vector<std::string>{"Wi-Fi"});
  EXPECT_EQ(SplitAdapterNames(" Wi-Fi ,\tvEthernet (Default Switch), ,Ethernet 2"),
            (std::vector<std::string>{"Wi-Fi", "vEthernet (Default Switch)", "Ethernet 2"}));
}

// ServiceArguments gets the arguments, the global policy file (if any) and the default log file.
// Relative config and policy paths are made absolute against the current folder, and "--log-file"
// with the default is put first unless the arguments already name a log file. For example {"-c",
// "my config.yaml", "--set-system-dns"} becomes {"--log-file", log, "-c", cwd + "/my config.yaml",
// "--set-system-dns"}.
TEST(ServiceArguments, FilePathsAbsoluteAndTheLogFileByDefault) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::string log = "/machine/ombrix-dns.log";
  // The log file's own rule: from the program's folder.
  const std::string exe_log = log::ResolveLogFilePath("dns.log");
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> policy;
    std::vector<std::string> stored;
  } cases[] = {
      {{}, std::nullopt, {"--log-file", log}},
      {{"-c", "my config.yaml", "--set-system-dns"},
       std::nullopt,
       {"--log-file", log, "-c", cwd + "/my config.yaml", "--set-system-dns"}},
      {{"--config=conf/x.yaml", "-l", "127.0.0.1:53"},
       std::nullopt,
       {"--log-file", log, "--config=" + cwd + "/conf/x.yaml", "-l", "127.0.0.1:53"}},
      {{"-config", "/etc/o.yaml", "--log-file", "dns.log"},
       std::nullopt,
       {"-config", "/etc/o.yaml", "--log-file", exe_log}},
      {{"-log-file=/var/o.log"}, std::nullopt, {"-log-file=/var/o.log"}},
      // Switches take no value: the argument after one is a flag of its own.
      {{"--ipv6", "-c", "a.yaml", "--daemon=false", "-u", "1.1.1.1"},
       std::nullopt,
       {"--log-file", log, "--ipv6", "-c", cwd + "/a.yaml", "--daemon=false", "-u", "1.1.1.1"}},
      {{"--policy-file", "p.json"}, std::nullopt, {"--log-file", log, "--policy-file", cwd + "/p.json"}},
      // The global option, taken out before the command, goes in front.
      {{"-u", "1.1.1.1"},
       "pol/p.json",
       {"--log-file", log, "--policy-file", cwd + "/pol/p.json", "-u", "1.1.1.1"}},
      // Parsing ends at the first argument that is no flag, and at "--".
      {{"-u", "1.1.1.1", "extra", "-c", "x.yaml"},
       std::nullopt,
       {"--log-file", log, "-u", "1.1.1.1", "extra", "-c", "x.yaml"}},
      {{"--", "-c", "x.yaml"}, std::nullopt, {"--log-file", log, "--", "-c", "x.yaml"}},
  };
  // The stored list must match element by element, order included.
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceArguments(c.args, c.policy, log), c.stored) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace ombrix::cmd
