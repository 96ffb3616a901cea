// The stored domain policies (the policy file's entries) as resolver policies, and the check that
// every new entry passes: the same rules and the same words when a policy is added (through the
// policy command or the control API) and when a start reads the file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "dns/resolver/config.h"
#include "policy/policy_store.h"

namespace ombrix::config {

// Called for each entry and each nameserver text left out, with why:
// `invalid domain "h*.x": ...` or `invalid nameserver "ftp://x" in policy for +.x: ...`.
using InvalidPolicyFn = std::function<void(const Error& err)>;

// One policy per entry, in stored order, with the entry's usable nameservers in order; an entry
// whose domain is not a usable pattern, or that is left with no nameserver, is not in force. A
// text is usable when it parses and its upstream client can be made: a file edited by hand (or by
// an older version) may hold texts that were never checked, and one that the resolver cannot build
// (a response code name the fixed-answer client does not know) would otherwise take the whole
// chain down with it.
std::vector<dns::Policy> StoredPolicies(const std::vector<policy::PolicyEntry>& entries,
                                        const InvalidPolicyFn& on_invalid = {});

// Why the entry would not be in force as written, or no error: its domain first, then its
// nameservers in order. The text is the one that StoredPolicies reports.
Error CheckPolicyEntry(const policy::PolicyEntry& entry);

// What in the entry works but was probably meant otherwise (see NameServerWarnings).
std::vector<std::string> PolicyEntryWarnings(const policy::PolicyEntry& entry);

}  // namespace ombrix::config
