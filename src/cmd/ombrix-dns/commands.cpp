// Entry dispatch and the usage text.
#include "cmd/ombrix-dns/commands.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cmd/ombrix-dns/version.h"
#include "policy/policy_store.h"

namespace ombrix::cmd {

namespace {

// A format string with one placeholder, filled with the version at run time; any literal brace
// added to the text would have to be doubled, or formatting fails.
constexpr const char* kUsage =
    "ombrix-dns {} - Standalone DNS proxy server\n"
    "\n"
    "Usage:\n"
    "  ombrix-dns <command> [options]\n"
    "\n"
    "Commands:\n"
    "  start      Start DNS server\n"
    "  stop       Stop running server\n"
    "  policy     Manage domain policies\n"
    "  firewall   Add Windows Firewall rule (run as admin, --name to customize rule name)\n"
    "  service    Windows service: install [start options] | uninstall | start | stop | status\n"
    "  dns        dns restore: put back the DNS settings saved by --set-system-dns (run as admin)\n"
    "  version    Show version\n"
    "  help       Show this help\n"
    "\n"
    "Start Examples:\n"
    "  # Minimal: forward to the system's DNS server (fake-ip mode, listening on :53)\n"
    "  ombrix-dns start\n"
    "\n"
    "  # Specify upstream DNS\n"
    "  ombrix-dns start -u 8.8.8.8 -u 1.1.1.1\n"
    "\n"
    "  # Multiple upstreams with custom listen\n"
    "  ombrix-dns start -u 8.8.8.8 -u tls://8.8.4.4:853 -l 0.0.0.0:5353\n"
    "\n"
    "  # With config file (for advanced features like nameserver-policy, hosts)\n"
    "  ombrix-dns start -c config.yaml\n"
    "\n"
    "Start Options:\n"
    "  -u, --upstream string        Upstream DNS server (repeatable, optional; uses system DNS if omitted)\n"
    "  -c, --config string          Config file path (optional)\n"
    "  -l, --listen string          Listen address (default: :53)\n"
    "  --mode string                Enhanced mode: normal|fake-ip|redir-host (default: fake-ip)\n"
    "  --fakeip-range string        FakeIP IPv4 CIDR (default: 198.18.0.1/16)\n"
    "  --fakeip-range6 string       FakeIP IPv6 CIDR for AAAA answers with --ipv6 (default: none)\n"
    "  --fakeip-ttl int             FakeIP TTL (default: 1)\n"
    "  --fakeip-persist             Keep fake addresses in a file beside the policy file (default: true)\n"
    "  --ipv6                       Enable IPv6 AAAA queries\n"
    "  --cache-size int             Cache size (default: 1024)\n"
    "  --cache-algorithm string     Cache algorithm: lru|arc (default: lru)\n"
    "  --proxy string               Proxy for upstream connections\n"
    "  --control-port int           Control API port (default: 5380)\n"
    "  --daemon                     Run as daemon (write PID file)\n"
    "  --log-file string            Log file path (enables file logging, view with: tail -f)\n"
    "  --clear-policies             Clear all policies on startup\n"
    "  --set-system-dns             Point Windows' DNS at this server while it runs (run as admin)\n"
    "  --dns-adapters string        Adapters for --set-system-dns, comma-separated (default: those with a "
    "gateway)\n"
    "\n"
    "Policy Examples:\n"
    "  ombrix-dns policy add example.com tls://8.8.8.8:853 1.1.1.1\n"
    "  ombrix-dns policy remove example.com\n"
    "  ombrix-dns policy list\n"
    "\n";

}  // namespace

void PrintUsage(std::ostream& os) {
  // fmt::runtime is needed because kUsage is a plain pointer, not a literal checked at compile
  // time; its single {} takes kVersion.
  os << fmt::format(fmt::runtime(kUsage), kVersion);
}

// The error's text goes on one line after the prefix, then each of its notes on its own line,
// indented by two spaces.
void WriteError(std::ostream& err, std::string_view prefix, const Error& e) {
  err << prefix << e.Text() << "\n";
  WriteNotes(err, e);
}

void WriteNotes(std::ostream& err, const Error& e) {
  for (const auto& note : e.Notes()) err << "  " << note << "\n";
}

// The first remaining argument is the command, and the rest are passed to it. An empty list, or
// one that becomes empty, prints usage to standard error and returns 1.
int RunMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  if (argv.empty()) {
    PrintUsage(err);
    return 1;
  }
  // Every command but service gets this path: the default policy file unless the option names
  // another.
  std::string global_policy_file = policy::DefaultPolicyFile();
  // Set only when the option was given, so service can tell a chosen file from the default.
  std::optional<std::string> given_policy_file;
  std::vector<std::string> args = argv;
  // The option may stand anywhere; only its first occurrence with a value after it is taken.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--policy-file" || args[i] == "-policy-file") {
      global_policy_file = args[i + 1];
      given_policy_file = args[i + 1];
      // Both the option and its value are removed, so the command's own flag parser never sees
      // them.
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  // Only the option and its value were given, so nothing is left to name a command.
  if (args.empty()) {
    PrintUsage(err);
    return 1;
  }
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "start") return CmdStart(rest, global_policy_file, out, err);
  if (command == "stop") return CmdStop(rest, out, err);
  if (command == "policy") return CmdPolicy(rest, global_policy_file, out, err);
  if (command == "firewall") return CmdFirewall(rest, out, err);
  if (command == "service") return CmdService(rest, given_policy_file, out, err);
  if (command == "dns") return CmdDns(rest, out, err);
  if (command == "version") {
    out << "ombrix-dns " << kVersion << "\n";
    return 0;
  }
  // The help words are matched only in the command position; after a command they belong to that
  // command's flags.
  if (command == "help" || command == "-h" || command == "--help") {
    // Asked for: it goes where `ombrix-dns help | less` finds it. After a mistake it goes to
    // standard error with the mistake.
    PrintUsage(out);
    return 0;
  }
  // The unknown name, a blank line, then the full usage, all on standard error, with status 1.
  err << "Unknown command: " << command << "\n\n";
  PrintUsage(err);
  return 1;
}

}  // namespace ombrix::cmd
