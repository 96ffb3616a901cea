/*
 * Turns the stored policy entries into resolver policies and checks single entries against the
 * same rules. Each nameserver text goes one way: it is parsed, then an upstream client is built
 * for every record it yields. A text counts only if every record builds. StoredPolicies skips a
 * bad domain or text, reports each through the callback and goes on. CheckPolicyEntry stops at the
 * first failure. Both take their error words from UsableNameServer.
 */
#include "config/stored_policy.h"

#include "common/strings.h"
#include "common/url.h"
#include "config/domain_pattern.h"
#include "config/nameserver.h"
#include "dns/resolver/builder.h"
#include "dns/upstream/rcode.h"

namespace ombrix::config {

namespace {

// Why the resolver could not use this nameserver, or no error.
Error CheckBuildable(const dns::NameServer& ns) {
  // Building a one-server client is the test itself; the client is not kept, only whether it could
  // be made.
  auto client = dns::Transform({ns}, nullptr);
  if (client) return {};
  // Only a failed "rcode" server gets the known names appended; any other net returns the
  // builder's error unchanged.
  if (ns.net != "rcode") return client.error();
  std::vector<std::string> names;
  for (auto n : dns::RcodeNames()) names.emplace_back(n);
  return Error::Format("{} (valid names: {})", client.error().Text(), Join(names, ", "));
}

// The records of one nameserver text, or why it is not usable; the text may carry a password, and
// the parse error quotes it already hidden.
Result<std::vector<dns::NameServer>> UsableNameServer(const policy::PolicyEntry& entry,
                                                      const std::string& text) {
  auto parsed = ParseNameServer({text});
  Error err = parsed ? Error() : parsed.error();
  if (!err) {
    for (const auto& ns : *parsed) {
      // The first record that cannot be built ends the loop with its error, so the whole text is
      // refused even if its other records would build.
      if ((err = CheckBuildable(ns))) break;
    }
  }
  if (err) {
    return Error::Wrap(
        fmt::format("invalid nameserver {} in policy for {}", Quote(RedactUrl(text)), entry.domain), err);
  }
  return parsed;
}

}  // namespace

std::vector<dns::Policy> StoredPolicies(const std::vector<policy::PolicyEntry>& entries,
                                        const InvalidPolicyFn& on_invalid) {
  std::vector<dns::Policy> out;
  for (const auto& entry : entries) {
    // A bad domain drops the entry before any of its nameservers is looked at.
    if (Error err = CheckDomainPattern(entry.domain)) {
      if (on_invalid) on_invalid(err);
      continue;
    }
    std::vector<dns::NameServer> servers;
    for (const auto& text : entry.name_servers) {
      auto usable = UsableNameServer(entry, text);
      if (!usable) {
        if (on_invalid) on_invalid(usable.error());
        continue;
      }
      servers.insert(servers.end(), usable->begin(), usable->end());
    }
    // An entry whose every text failed leaves no policy, and no report of its own beyond the
    // per-text ones.
    if (servers.empty()) continue;
    out.push_back(dns::Policy{entry.domain, std::move(servers)});
  }
  return out;
}

Error CheckPolicyEntry(const policy::PolicyEntry& entry) {
  if (Error err = CheckDomainPattern(entry.domain)) return err;
  for (const auto& text : entry.name_servers) {
    auto usable = UsableNameServer(entry, text);
    if (!usable) return usable.error();
  }
  return {};
}

// Warnings of each text in text order, with no check that the text is usable.
std::vector<std::string> PolicyEntryWarnings(const policy::PolicyEntry& entry) {
  std::vector<std::string> out;
  for (const auto& text : entry.name_servers) {
    auto found = NameServerWarnings(text);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

}  // namespace ombrix::config
