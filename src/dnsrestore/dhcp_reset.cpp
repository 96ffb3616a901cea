#include "dnsrestore/dhcp_reset.h"

#include "winsupport/console.h"
#include "winsupport/tcpip_interfaces.h"

namespace ombrix::dnsrestore {

bool ResetDnsToDhcp() {
  const auto reset = winsupport::ClearAllNameServers();
  if (!reset) {
    winsupport::PrintLine("  Failed to open Interfaces registry key.");
    return false;
  }
  // An interface that had no static servers is already on DHCP: that counts as done.
  return reset->cleared > 0;
}

}  // namespace ombrix::dnsrestore
