#include "config/stored_policy.h"

#include "common/strings.h"
#include "config/nameserver.h"
#include "dns/resolver/builder.h"
#include "dns/upstream/rcode.h"

namespace ombrix::config {

namespace {

// Why the resolver could not use this nameserver, or no error.
Error CheckBuildable(const dns::NameServer& ns) {
  auto client = dns::Transform({ns}, nullptr);
  if (client) return {};
  if (ns.net != "rcode") return client.error();
  std::vector<std::string> names;
  for (auto n : dns::RCodeNames()) names.emplace_back(n);
  return Error::Format("{} (valid names: {})", client.error().Text(), Join(names, ", "));
}

}  // namespace

std::vector<dns::Policy> StoredPolicies(const std::vector<policy::PolicyEntry>& entries,
                                        const InvalidNameServerFn& on_invalid) {
  std::vector<dns::Policy> out;
  for (const auto& entry : entries) {
    std::vector<dns::NameServer> servers;
    for (const auto& text : entry.name_servers) {
      auto parsed = ParseNameServer({text});
      Error err = parsed ? Error() : parsed.error();
      if (!err) {
        for (const auto& ns : *parsed) {
          if ((err = CheckBuildable(ns))) break;
        }
      }
      if (err) {
        if (on_invalid) on_invalid(entry, text, err);
        continue;
      }
      servers.insert(servers.end(), parsed->begin(), parsed->end());
    }
    if (servers.empty()) continue;
    out.push_back(dns::Policy{entry.domain, std::move(servers)});
  }
  return out;
}

}  // namespace ombrix::config
