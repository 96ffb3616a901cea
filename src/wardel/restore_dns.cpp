#include "wardel/restore_dns.h"

#include "wardel/adapter_dns.h"
#include "winsupport/console.h"

namespace ombrix::wardel {

using winsupport::PrintLine;

void RestoreDns(const std::string& adapter, const std::string& dns) {
  PrintLine("[Daemon] Restoring DNS configuration...");
  PrintLine("[Daemon] Adapter: " + adapter);
  PrintLine("[Daemon] DNS: " + dns);

  if (dns == "dhcp" || dns.empty()) {
    PrintLine("[Daemon] Restoring DNS to DHCP...");
    if (ResetAllAdaptersToDhcp()) {
      PrintLine("[Daemon] DNS set to DHCP successfully.");
    } else {
      PrintLine("[Daemon] Failed to set DNS to DHCP.");
    }
  } else if (const auto servers = SplitServerList(dns); !servers.empty()) {
    PrintLine("[Daemon] Restoring DNS to: " + dns);
    const std::string id = FindAdapterInstanceId(adapter);
    if (!id.empty()) {
      if (SetAdapterNameServers(id, servers)) {
        PrintLine("[Daemon] DNS set successfully for adapter: " + adapter);
      } else {
        PrintLine("[Daemon] Failed to set DNS for adapter: " + adapter);
      }
    } else {
      // Without the adapter the list has nowhere to go; DHCP on every interface at least undoes
      // whatever redirection the watched process left behind.
      PrintLine("[Daemon] Adapter not found: " + adapter + ", falling back to all adapters.");
      ResetAllAdaptersToDhcp();
    }
  }

  PrintLine("[Daemon] DNS restore complete.");
}

}  // namespace ombrix::wardel
