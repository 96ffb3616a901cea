// The DNS server the operating system itself is configured with (IPv4, not loopback).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::platform {

// At most one address: Windows asks PowerShell, then nslookup; elsewhere the first usable
// `nameserver` line of /etc/resolv.conf. Empty when nothing usable was found.
std::vector<std::string> SystemDNS();

// The first usable `nameserver` of a resolv.conf file (empty when none or unreadable).
std::vector<std::string> ResolvConfNameServer(const std::string& path);

// The readers of the two Windows tools' output, kept portable so that they can be tested anywhere.
std::vector<std::string> ParsePowerShellDNS(std::string_view output);
std::vector<std::string> ParseNslookupDNS(std::string_view output);

// True when `text` is an IPv4 address (also in IPv6-mapped form) outside 127.0.0.0/8.
bool UsableDNSAddress(std::string_view text);

}  // namespace ombrix::platform
