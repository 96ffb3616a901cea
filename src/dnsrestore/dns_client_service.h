// Step 2 of the restore: make sure the DNS Client service ("Dnscache") runs.
#pragma once

namespace ombrix::dnsrestore {

// Starts the service when it is not running and waits up to 15 seconds for it, reporting each outcome
// on its own line.
void StartDnsClientService();

}  // namespace ombrix::dnsrestore
