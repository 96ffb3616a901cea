// dnsrestore: run by hand to undo any DNS redirection: DHCP servers on every interface, the DNS
// Client service running, and an empty resolver cache.
#include <cstdio>

#include "dnsrestore/dhcp_reset.h"
#include "dnsrestore/dns_client_service.h"
#include "dnsrestore/resolver_cache.h"
#include "winsupport/console.h"

using namespace ombrix::dnsrestore;
using ombrix::winsupport::PrintLine;

int main() {
  PrintLine("=== DNS Restore Tool ===");
  PrintLine("Restoring system DNS settings (via Windows API)...");
  PrintLine("");

  PrintLine("[1/3] Resetting DNS to DHCP...");
  if (ResetDnsToDhcp()) {
    PrintLine("  DNS reset to DHCP successfully.");
  } else {
    PrintLine("  No adapters found or failed to reset DNS.");
  }
  PrintLine("");

  PrintLine("[2/3] Starting DNS Client service...");
  StartDnsClientService();
  PrintLine("");

  PrintLine("[3/3] Flushing DNS cache...");
  FlushResolverCache();
  PrintLine("");

  PrintLine("DNS restore complete!");
  PrintLine("Press Enter to exit...");
  // The window stays open until the user has read the report; end of input ends the wait as well.
  std::getchar();
  return 0;
}
