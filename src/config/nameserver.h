// Nameserver address texts ("tls://1.1.1.1#skip-cert-verify=true") read into upstream records.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "dns/resolver/config.h"

namespace ombrix::config {

// Reads each text in order; the first failure ends the call, and `failed` (when given) receives
// its position. Records with the same transport and address as an earlier one are dropped. Errors
// carry a note where the mistake has a likely fix ("did you mean udp://127.0.0.1:5353?").
Result<std::vector<dns::NameServer>> ParseNameServer(const std::vector<std::string>& servers,
                                                     size_t* failed = nullptr);

// What in a nameserver text that parses is probably not what its writer meant, one text per
// finding, naming the text: a switch parameter with a value other than "true" or "false" (it is on
// only for "true"), or a parameter name that nothing reads. Empty for a text that does not parse.
std::vector<std::string> NameServerWarnings(const std::string& text);

// One policy per (domain, server text) pair, in the order given; the domain is kept as written.
Result<std::vector<dns::Policy>> ParseNameServerPolicy(
    const std::vector<std::pair<std::string, std::string>>& policy);
Result<std::vector<dns::Policy>> ParseNameServerPolicy(const std::map<std::string, std::string>& policy);

// The host with the default port added unless it has one; IPv6 addresses end up in brackets.
Result<std::string> HostWithDefaultPort(const std::string& host, const std::string& default_port);

}  // namespace ombrix::config
