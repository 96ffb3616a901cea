// dnsrestore: run by hand to undo any DNS redirection: DHCP servers on every interface, the DNS
// Client service running, and an empty resolver cache.
#include <cstdio>

#include "console.h"
#include "dhcp_reset.h"
#include "dns_client_service.h"
#include "resolver_cache.h"

using namespace ombrix::dnsrestore;

int main() {
  printLine("=== DNS Restore Tool ===");
  printLine("Restoring system DNS settings (via Windows API)...");
  printLine("");

  printLine("[1/3] Resetting DNS to DHCP...");
  if (resetDnsToDhcp()) {
    printLine("  DNS reset to DHCP successfully.");
  } else {
    printLine("  No adapters found or failed to reset DNS.");
  }
  printLine("");

  printLine("[2/3] Starting DNS Client service...");
  startDnsClientService();
  printLine("");

  printLine("[3/3] Flushing DNS cache...");
  flushResolverCache();
  printLine("");

  printLine("DNS restore complete!");
  printLine("Press Enter to exit...");
  // The window stays open until the user has read the report; end of input ends the wait as well.
  std::getchar();
  return 0;
}
