#include "dhcp_reset.h"

#include <windows.h>

#include "console.h"

namespace ombrix::dnsrestore {

namespace {

constexpr const char* kInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

class RegKey {
 public:
  RegKey(HKEY parent, const char* path, REGSAM access) {
    if (RegOpenKeyExA(parent, path, 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() { close(); }
  void close() {
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = nullptr;
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

void notifyNetworkChange() {
  DWORD_PTR result = 0;
  SendMessageTimeoutA(HWND_BROADCAST, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>("Network"),
                      SMTO_ABORTIFHUNG, 5000, &result);
}

}  // namespace

bool resetDnsToDhcp() {
  RegKey interfaces(HKEY_LOCAL_MACHINE, kInterfacesKey, KEY_ENUMERATE_SUB_KEYS | KEY_SET_VALUE);
  if (interfaces.get() == nullptr) {
    printLine("  Failed to open Interfaces registry key.");
    return false;
  }

  bool anyReset = false;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD len = sizeof name;
    if (RegEnumKeyExA(interfaces.get(), index, name, &len, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    RegKey iface(interfaces.get(), name, KEY_SET_VALUE);
    if (iface.get() == nullptr) continue;
    // An interface that had no static servers is already on DHCP: that counts as done.
    const LONG rc = RegDeleteValueA(iface.get(), "NameServer");
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) anyReset = true;
  }
  interfaces.close();
  notifyNetworkChange();
  return anyReset;
}

}  // namespace ombrix::dnsrestore
