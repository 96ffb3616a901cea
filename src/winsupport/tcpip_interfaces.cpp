#include "winsupport/tcpip_interfaces.h"

#include <windows.h>

#include "winsupport/reg_key.h"

namespace ombrix::winsupport {

namespace {

// Longer than any list of DNS servers a person or DHCP would set, short enough to read on the stack
// of any thread.
constexpr std::size_t kMaxNameServer = 4095;

std::string InterfaceKey(const std::string& id) {
  return std::string(kInterfacesKey) + "\\" + id;
}

// Whether a string or multi-string value holds a first string that is not empty.
bool HasFirstString(HKEY key, const char* name) {
  char buf[512];
  DWORD type = 0;
  DWORD size = sizeof buf;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) {
    // A value longer than the buffer holds something.
    return RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
           (type == REG_MULTI_SZ || type == REG_SZ) && size > sizeof buf;
  }
  return (type == REG_MULTI_SZ || type == REG_SZ) && size > 0 && buf[0] != '\0';
}

}  // namespace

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

std::vector<std::string> InterfaceIds() {
  std::vector<std::string> ids;
  RegKey interfaces;
  if (!interfaces.Open(HKEY_LOCAL_MACHINE, kInterfacesKey, KEY_ENUMERATE_SUB_KEYS)) return ids;
  for (DWORD index = 0;; ++index) {
    auto sub = SubkeyName(interfaces.Get(), index);
    if (!sub) break;
    ids.push_back(std::move(*sub));
  }
  return ids;
}

std::optional<InterfaceDns> ReadInterfaceDns(const std::string& id) {
  RegKey iface;
  if (!iface.Open(HKEY_LOCAL_MACHINE, InterfaceKey(id).c_str(), KEY_QUERY_VALUE)) return std::nullopt;
  DWORD type = 0;
  DWORD size = 0;
  const LONG rc = RegQueryValueExA(iface.Get(), kNameServerValue, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return InterfaceDns{};
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  auto value = ReadString(iface.Get(), kNameServerValue, kMaxNameServer);
  if (!value) return std::nullopt;
  if (value->empty()) return InterfaceDns{};
  return InterfaceDns{false, std::move(*value)};
}

bool CanWriteInterfaceDns(const std::string& id) {
  RegKey iface;
  return iface.Open(HKEY_LOCAL_MACHINE, InterfaceKey(id).c_str(), KEY_QUERY_VALUE | KEY_SET_VALUE);
}

bool WriteInterfaceDns(const std::string& id, const InterfaceDns& dns) {
  RegKey iface;
  if (!iface.Open(HKEY_LOCAL_MACHINE, InterfaceKey(id).c_str(), KEY_SET_VALUE)) return false;
  if (dns.dhcp) {
    const LONG rc = RegDeleteValueA(iface.Get(), kNameServerValue);
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
  }
  return RegSetValueExA(iface.Get(), kNameServerValue, 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(dns.servers.c_str()),
                        static_cast<DWORD>(dns.servers.size() + 1)) == ERROR_SUCCESS;
}

bool HasDefaultGateway(const std::string& id) {
  RegKey iface;
  if (!iface.Open(HKEY_LOCAL_MACHINE, InterfaceKey(id).c_str(), KEY_QUERY_VALUE)) return false;
  return HasFirstString(iface.Get(), "DefaultGateway") || HasFirstString(iface.Get(), "DhcpDefaultGateway");
}

}  // namespace ombrix::winsupport
