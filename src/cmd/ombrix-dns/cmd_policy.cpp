// The policy command: add, remove and list entries of the policy file.
#include <fmt/format.h>

#include "cmd/ombrix-dns/commands.h"
#include "common/strings.h"
#include "common/url.h"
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
  for (const auto& ns : nameservers) shown.push_back(RedactURL(ns));
  return Join(shown, ", ");
}

}  // namespace

int CmdPolicy(const std::vector<std::string>& args, const std::string& policy_file, std::ostream& out,
              std::ostream& err) {
  if (args.empty()) {
    err << "Usage: ombrix-dns policy <add|remove|list> [args...]\n";
    return 1;
  }
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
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
  auto store = OpenStore(policy_file, err);
  if (!store) return 1;
  const std::string& domain = args[0];
  const std::vector<std::string> nameservers(args.begin() + 1, args.end());
  if (Error e = store->Add(PolicyEntry{.domain = NormalizeDomain(domain), .name_servers = nameservers})) {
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
