// The policy command: add, remove and list entries of the policy file.
#include <fmt/format.h>

#include "cmd/ombrix-dns/commands.h"
#include "common/strings.h"
#include "common/url.h"
#include "config/stored_policy.h"
#include "policy/policy_store.h"

namespace ombrix::cmd {

using policy::NormalizeDomain;
using policy::PolicyEntry;
using policy::PolicyStore;

namespace {

// Each subcommand opens its own store on the file; a failure is its one error line.
std::shared_ptr<PolicyStore> OpenStore(const std::string& policy_file, std::ostream& err) {
  auto store = PolicyStore::NewPolicyStore(policy_file);
  if (!store) {
    err << "Error: " << store.error().Text() << "\n";
    return nullptr;
  }
  return std::move(store).value();
}

// Nameservers as they are printed: a password shows as "xxxxx", as everywhere else a URL is shown
// (terminals keep scrollback, and output is pasted into bug reports).
std::string ShownNameServers(const std::vector<std::string>& nameservers) {
  std::vector<std::string> shown;
  shown.reserve(nameservers.size());
  for (const auto& ns : nameservers) shown.push_back(RedactUrl(ns));
  return Join(shown, ", ");
}

constexpr const char* kPolicyUsage = "Usage: ombrix-dns policy <add|remove|list> [args...]\n";

// The whole story, for whoever asks with -h: what each subcommand takes and what a domain means.
constexpr const char* kPolicyHelp =
    "\n"
    "  add <domain> <nameserver...>   send the domain and every name under it to these nameservers\n"
    "  remove <domain>                remove the domain's policy (also: rm)\n"
    "  list                           list the stored policies (also: ls)\n"
    "\n"
    "Domains: example.com stands for +.example.com, the domain and every name under it;\n"
    "*.example.com is one label under it; .example.com every name under it but not itself.\n"
    "Nameservers are written as for start -u: 1.1.1.1, udp://192.0.2.1:5353, tls://1.1.1.1,\n"
    "https://dns.example/dns-query, quic://dns.example, rcode://refused.\n"
    "A running server that uses the same policy file applies the change at once.\n";

bool IsHelpFlag(const std::string& arg) {
  return arg == "-h" || arg == "--help" || arg == "-help";
}

}  // namespace

int CmdPolicy(const std::vector<std::string>& args, const std::string& policy_file, std::ostream& out,
              std::ostream& err) {
  if (args.empty()) {
    err << kPolicyUsage;
    return 1;
  }
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // `policy -h`, `policy help` and `policy add -h`: asked for, so on standard output.
  if (sub == "help" || IsHelpFlag(sub) || (!rest.empty() && IsHelpFlag(rest[0]))) {
    out << kPolicyUsage << kPolicyHelp;
    return 0;
  }
  if (sub == "add") return CmdPolicyAdd(rest, policy_file, out, err);
  if (sub == "remove" || sub == "rm") return CmdPolicyRemove(rest, policy_file, out, err);
  if (sub == "list" || sub == "ls") return CmdPolicyList(rest, policy_file, out, err);
  err << "Unknown policy subcommand: " << sub << "\n";
  return 1;
}

int CmdPolicyAdd(const std::vector<std::string>& args, const std::string& policy_file, std::ostream& out,
                 std::ostream& err) {
  if (args.size() < 2) {
    err << "Usage: ombrix-dns policy add <domain> <nameserver...>\n";
    return 1;
  }
  const std::string& domain = args[0];
  const std::vector<std::string> nameservers(args.begin() + 1, args.end());
  const PolicyEntry entry{.domain = NormalizeDomain(domain), .name_servers = nameservers};
  // Refused here with the very words a start would warn with: an entry that the server would leave
  // out must not be stored as if it worked.
  if (Error e = config::CheckPolicyEntry(entry)) {
    WriteError(err, "Error: ", e);
    return 1;
  }
  for (const auto& warning : config::PolicyEntryWarnings(entry)) err << "Warning: " << warning << "\n";
  auto store = OpenStore(policy_file, err);
  if (!store) return 1;
  if (Error e = store->Add(entry)) {
    err << "Error: " << e.Text() << "\n";
    return 1;
  }
  out << "Added policy: " << domain << " -> " << ShownNameServers(nameservers) << "\n";
  return 0;
}

int CmdPolicyRemove(const std::vector<std::string>& args, const std::string& policy_file, std::ostream& out,
                    std::ostream& err) {
  if (args.empty()) {
    err << "Usage: ombrix-dns policy remove <domain>\n";
    return 1;
  }
  auto store = OpenStore(policy_file, err);
  if (!store) return 1;
  const std::string& domain = args[0];
  auto removed = store->Remove(NormalizeDomain(domain));
  if (!removed) {
    err << "Error: " << removed.error().Text() << "\n";
    return 1;
  }
  if (!*removed) {
    err << "Domain " << Quote(domain) << " not found\n";
    return 1;
  }
  out << "Removed policy: " << domain << "\n";
  return 0;
}

int CmdPolicyList(const std::vector<std::string>&, const std::string& policy_file, std::ostream& out,
                  std::ostream& err) {
  auto store = OpenStore(policy_file, err);
  if (!store) return 1;
  const auto entries = store->List();
  if (entries.empty()) {
    out << "No policies configured\n";
    return 0;
  }
  for (const auto& e : entries) {
    std::string domain = e.domain;
    // Padding counts characters, not bytes, so that non-ASCII names line up.
    if (const size_t runes = RuneCount(domain); runes < 30) domain.append(30 - runes, ' ');
    out << domain << " " << ShownNameServers(e.name_servers) << "\n";
  }
  return 0;
}

}  // namespace ombrix::cmd
