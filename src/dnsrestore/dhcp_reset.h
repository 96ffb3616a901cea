// Step 1 of the restore: every interface back to the DNS servers that DHCP assigns.
#pragma once

namespace ombrix::dnsrestore {

// Removes every interface's static "NameServer" and announces the change; true when at least one
// interface ended up without one.
bool ResetDnsToDhcp();

}  // namespace ombrix::dnsrestore
