// Nameserver address texts ("tls://1.1.1.1#skip-cert-verify=true") read into upstream records.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "dns/resolver/config.h"

namespace ombrix::config {

// Reads each text in order; the first failure ends the call. Records with the same transport and
// address as an earlier one are dropped.
Result<std::vector<dns::NameServer>> ParseNameServer(const std::vector<std::string>& servers);

// One policy per (domain, server text) pair, in the order given; the domain is kept as written.
Result<std::vector<dns::Policy>> ParseNameServerPolicy(
    const std::vector<std::pair<std::string, std::string>>& policy);
Result<std::vector<dns::Policy>> ParseNameServerPolicy(const std::map<std::string, std::string>& policy);

// The host with the default port added unless it has one; IPv6 addresses end up in brackets.
Result<std::string> HostWithDefaultPort(const std::string& host, const std::string& default_port);

}  // namespace ombrix::config
