/*
 * Finds the operating system's IPv4 DNS server: on Windows by running PowerShell, then nslookup,
 * through a ToolRunner and reading their text output, elsewhere by reading a resolv.conf file.
 * Every candidate goes through UsableDnsAddress, and each reader stops at the first candidate it
 * accepts, so every result has at most one entry.
 */
#include "platform/system_dns.h"

#include <fstream>
#include <optional>
#include <sstream>

#include <asio/ip/address.hpp>

#include "platform/process.h"

namespace ombrix::platform {

namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // All-whitespace or empty input gives an empty view, which UsableDnsAddress then rejects.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

template <class Fn>
void ForEachLine(std::string_view text, Fn fn) {
  size_t pos = 0;
  // The `<=` also visits a last line without a newline; text ending in '\n' yields a final empty
  // line, and empty text calls `fn` once with an empty line.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    // `fn` returning true ends the walk; the readers return true on their first accepted address.
    if (fn(text.substr(pos, nl - pos))) return;
    pos = nl + 1;
  }
}

}  // namespace

bool UsableDnsAddress(std::string_view text) {
  std::error_code ec;
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (!v6.is_v4_mapped()) return false;
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  }
  return (addr.to_v4().to_uint() >> 24) != 127;
}

std::vector<std::string> ParsePowerShellDns(std::string_view output) {
  std::vector<std::string> found;
  ForEachLine(output, [&](std::string_view line) {
    auto t = Trim(line);
    if (!UsableDnsAddress(t)) return false;
    found.emplace_back(t);
    return true;
  });
  return found;
}

std::vector<std::string> ParseNslookupDns(std::string_view output) {
  std::vector<std::string> found;
  ForEachLine(output, [&](std::string_view line) {
    auto t = Trim(line);
    if (t.substr(0, 8) != "Address:") return false;
    // The ':' found is the one in the matched prefix, so this takes the text after "Address:".
    auto v = Trim(t.substr(t.find(':') + 1));
    if (!UsableDnsAddress(v)) return false;
    found.emplace_back(v);
    return true;
  });
  return found;
}

std::vector<std::string> ResolvConfNameServer(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Lines with fewer than two words, other keys, or a leading '#' word are skipped.
    if (!(words >> key >> value) || key != "nameserver") continue;
    // A scope suffix (fe80::1%eth0) makes it IPv6, which is not wanted anyway.
    if (UsableDnsAddress(value)) return {value};
  }
  return {};
}

std::vector<std::string> WindowsToolsDns(const ToolRunner& run) {
  if (auto out = run("powershell", {"-NoProfile", "-Command",
                                    "(Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object "
                                    "{$_.ServerAddresses}).ServerAddresses"})) {
    if (auto found = ParsePowerShellDns(*out); !found.empty()) return found;
  }
  // Reached when PowerShell fails or yields nothing usable; nslookup's result is returned even
  // when empty.
  if (auto out = run("nslookup", {"127.0.0.1"})) return ParseNslookupDns(*out);
  return {};
}

std::optional<std::string> ToolOutput(const std::string& program, const std::vector<std::string>& args) {
  auto run = RunCaptured(program, args);
  // A nonzero exit status counts as failure even if output was captured.
  if (!run || run->exit_code != 0) return std::nullopt;
  return std::move(run->output);
}

std::vector<std::string> SystemDns() {
#if defined(_WIN32)
  return WindowsToolsDns(ToolOutput);
#else
  return ResolvConfNameServer("/etc/resolv.conf");
#endif
}

}  // namespace ombrix::platform
