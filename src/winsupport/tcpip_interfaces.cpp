#include "winsupport/tcpip_interfaces.h"

#include <windows.h>

#include "winsupport/reg_key.h"

namespace ombrix::winsupport {

std::optional<NameServerReset> ClearAllNameServers() {
  RegKey interfaces;
  if (!interfaces.Open(HKEY_LOCAL_MACHINE, kInterfacesKey, KEY_ENUMERATE_SUB_KEYS | KEY_SET_VALUE)) {
    return std::nullopt;
  }

  NameServerReset reset;
  for (DWORD index = 0;; ++index) {
    const auto sub = SubkeyName(interfaces.Get(), index);
    if (!sub) break;
    RegKey iface;
    if (!iface.Open(interfaces.Get(), sub->c_str(), KEY_SET_VALUE)) continue;
    ++reset.opened;
    // An interface that had no static servers is already on DHCP.
    const LONG rc = RegDeleteValueA(iface.Get(), kNameServerValue);
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) ++reset.cleared;
  }
  interfaces.Close();
  NotifyNetworkChange();
  return reset;
}

void NotifyNetworkChange() {
  // The result slot is pointer-sized (DWORD_PTR): a DWORD here would be overwritten past its end in a
  // 64-bit build.
  DWORD_PTR result = 0;
  SendMessageTimeoutA(HWND_BROADCAST, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>("Network"),
                      SMTO_ABORTIFHUNG, 5000, &result);
}

}  // namespace ombrix::winsupport
