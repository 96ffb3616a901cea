// The DNS query inside a DNS-over-HTTPS GET target, for the scripted HTTP/2 and HTTP/3 servers.
#pragma once

#include <string>

#include "dnsmsg/message.h"

namespace ombrix::testing {

// The DNS message of a DNS-over-HTTPS GET target ("/dns-query?dns=<base64url>"); a message
// without a question when there is none.
dnsmsg::Message DnsQueryOf(const std::string& target);

}  // namespace ombrix::testing
