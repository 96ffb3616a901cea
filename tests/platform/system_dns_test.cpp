// Reading the system's DNS server from resolv.conf and from the two Windows tools' output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "platform/system_dns.h"

namespace ombrix::platform {
namespace {

using V = std::vector<std::string>;

TEST(SystemDns, ResolvConfFirstUsableIPv4Nameserver) {
  struct Case {
    std::string content;
    V want;
  };
  std::vector<Case> cases = {
      {"# comment\nsearch lan\nnameserver 127.0.0.53\nnameserver ::1\nnameserver 192.168.1.1\nnameserver "
       "10.0.0.1\n",
       {"192.168.1.1"}},
      {"nameserver\t8.8.4.4 \n", {"8.8.4.4"}},
      {"nameserver 127.0.0.1\nnameserver fe80::1%eth0\n", {}},
      {"options edns0\n;nameserver 1.2.3.4\n", {}},
      {"nameserver ::ffff:10.1.2.3\n", {"::ffff:10.1.2.3"}},
  };
  char path[] = "/tmp/ombrix-resolv-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const auto& c : cases) {
    std::ofstream(path) << c.content;
    EXPECT_EQ(ResolvConfNameServer(path), c.want) << c.content;
  }
  unlink(path);
  EXPECT_EQ(ResolvConfNameServer("/nonexistent/resolv.conf"), V{});
}

TEST(SystemDns, WindowsToolOutputs) {
  EXPECT_EQ(ParsePowerShellDns("127.0.0.1\r\n192.168.1.1\r\n8.8.4.4\r\n"), V{"192.168.1.1"});
  EXPECT_EQ(ParsePowerShellDns("fe80::1\r\n"), V{});
  EXPECT_EQ(ParseNslookupDns(
                "Server:  router\r\nAddress:  10.0.0.1\r\n\r\nName: localhost\r\nAddress:  127.0.0.1\r\n"),
            V{"10.0.0.1"});
  EXPECT_EQ(ParseNslookupDns(
                "Server:  UnKnown\r\nAddress:  fe80::1\r\n\r\nName:    localhost\r\nAddress:  127.0.0.1\r\n"),
            V{});
}

// Detection on Windows asks PowerShell with this exact script, then nslookup, and stops at the first
// usable answer.
TEST(SystemDns, WindowsToolsInTurn) {
  const std::vector<std::string> powershell_args = {
      "-NoProfile", "-Command",
      "(Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object {$_.ServerAddresses}).ServerAddresses"};
  using Output = std::optional<std::string>;
  struct Case {
    std::string name;
    Output powershell, nslookup;
    V want;
    bool nslookup_asked;
  };
  const std::vector<Case> cases = {
      {"powershell answers", "10.0.0.53\r\n", "Address: 10.0.0.1\r\n", {"10.0.0.53"}, false},
      {"powershell fails", std::nullopt, "Server: r\r\nAddress:  10.0.0.1\r\n", {"10.0.0.1"}, true},
      {"powershell has only loopback", "127.0.0.1\r\n", "Address: 10.0.0.1\r\n", {"10.0.0.1"}, true},
      {"neither", std::nullopt, std::nullopt, {}, true},
      {"nslookup without a usable address", "", "Address: ::1\r\n", {}, true},
  };
  for (const auto& c : cases) {
    bool nslookup_asked = false;
    const V got =
        WindowsToolsDns([&](const std::string& program, const std::vector<std::string>& args) -> Output {
          if (program == "powershell") {
            EXPECT_EQ(args, powershell_args);
            return c.powershell;
          }
          EXPECT_EQ(program, "nslookup");
          EXPECT_EQ(args, V{"127.0.0.1"});
          nslookup_asked = true;
          return c.nslookup;
        });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(nslookup_asked, c.nslookup_asked) << c.name;
  }
}

}  // namespace
}  // namespace ombrix::platform
