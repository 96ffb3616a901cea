#include "restore_dns.h"

#include "adapter_dns.h"
#include "console.h"

namespace ombrix::wardel {

void restoreDns(const std::string& adapter, const std::string& dns) {
  printLine("[Daemon] Restoring DNS configuration...");
  printLine("[Daemon] Adapter: " + adapter);
  printLine("[Daemon] DNS: " + dns);

  if (dns == "dhcp" || dns.empty()) {
    printLine("[Daemon] Restoring DNS to DHCP...");
    if (resetAllAdaptersToDhcp()) {
      printLine("[Daemon] DNS set to DHCP successfully.");
    } else {
      printLine("[Daemon] Failed to set DNS to DHCP.");
    }
  } else if (const auto servers = splitServerList(dns); !servers.empty()) {
    printLine("[Daemon] Restoring DNS to: " + dns);
    const std::string id = findAdapterInstanceId(adapter);
    if (!id.empty()) {
      if (setAdapterNameServers(id, servers)) {
        printLine("[Daemon] DNS set successfully for adapter: " + adapter);
      } else {
        printLine("[Daemon] Failed to set DNS for adapter: " + adapter);
      }
    } else {
      // Without the adapter the list has nowhere to go; DHCP on every interface at least undoes
      // whatever redirection the watched process left behind.
      printLine("[Daemon] Adapter not found: " + adapter + ", falling back to all adapters.");
      resetAllAdaptersToDhcp();
    }
  }

  printLine("[Daemon] DNS restore complete.");
}

}  // namespace ombrix::wardel
