// The DNS server the operating system itself is configured with (IPv4, not loopback).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::platform {

// At most one address: Windows asks PowerShell, then nslookup; elsewhere the first usable
// `nameserver` line of /etc/resolv.conf. Empty when nothing usable was found.
std::vector<std::string> SystemDns();

// The first usable `nameserver` of a resolv.conf file (empty when none or unreadable).
std::vector<std::string> ResolvConfNameServer(const std::string& path);

// Runs a tool and gives its standard output; nothing when it cannot be started or fails.
using ToolRunner = std::function<std::optional<std::string>(const std::string& program,
                                                            const std::vector<std::string>& args)>;

// The system's own runner: RunCaptured, with a failing exit status counting as failure.
std::optional<std::string> ToolOutput(const std::string& program, const std::vector<std::string>& args);

// The Windows detection: PowerShell's answer, else nslookup's. Portable, like the readers of the two
// tools' output, so that it can be tested anywhere.
std::vector<std::string> WindowsToolsDns(const ToolRunner& run);
std::vector<std::string> ParsePowerShellDns(std::string_view output);
std::vector<std::string> ParseNslookupDns(std::string_view output);

// True when `text` is an IPv4 address (also in IPv6-mapped form) outside 127.0.0.0/8.
bool UsableDnsAddress(std::string_view text);

}  // namespace ombrix::platform
