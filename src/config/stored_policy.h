// The stored domain policies (the policy file's entries) as resolver policies.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "dns/resolver/config.h"
#include "policy/policy_store.h"

namespace ombrix::config {

// Called for each nameserver text left out, with its entry and the reason.
using InvalidNameServerFn =
    std::function<void(const policy::PolicyEntry& entry, const std::string& text, const Error& err)>;

// One policy per entry, in stored order, with the entry's usable nameservers in order; an entry
// left with none is not in force. A text is usable when it parses and its upstream client can be
// made: a stored text is never checked when it is stored, and one that the resolver cannot build
// (a response code name the fixed-answer client does not know, a transport this program lacks)
// would otherwise take the whole chain down with it.
std::vector<dns::Policy> StoredPolicies(const std::vector<policy::PolicyEntry>& entries,
                                        const InvalidNameServerFn& on_invalid = {});

}  // namespace ombrix::config
