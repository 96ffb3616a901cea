// Step 3 of the restore: empty the system's DNS resolver cache.
#pragma once

namespace ombrix::dnsrestore {

// Calls DnsFlushResolverCache of dnsapi.dll; silent when the library or the function is missing.
void FlushResolverCache();

}  // namespace ombrix::dnsrestore
