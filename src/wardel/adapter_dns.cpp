#include "adapter_dns.h"

#include <windows.h>

#include <cstdio>
#include <optional>

#include "console.h"
#include "reg_key.h"

namespace ombrix::wardel {

namespace {

constexpr const char* kAdapterClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
constexpr const char* kNameServer = "NameServer";

constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxKeyPath = 511;
constexpr std::size_t kMaxDescription = 255;
constexpr std::size_t kMaxInstanceId = 127;

// Subkey `index` of `key`; nullopt ends the enumeration (no more keys, or a name too long).
std::optional<std::string> subkeyName(HKEY key, DWORD index) {
  char name[kMaxKeyName + 1];
  DWORD len = sizeof name;
  if (RegEnumKeyExA(key, index, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::string(name, len);
}

// The adapter's interface id when the value `field` names it exactly.
std::string instanceIdIfNamed(HKEY adapter, const char* field, const std::string& name) {
  const auto value = readString(adapter, field, kMaxDescription);
  if (!value || *value != name) return {};
  return readString(adapter, "NetCfgInstanceId", kMaxInstanceId).value_or(std::string());
}

}  // namespace

std::vector<std::string> splitServerList(std::string_view text) {
  std::vector<std::string> servers;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) servers.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return servers;
}

std::string findAdapterInstanceId(const std::string& name) {
  RegKey classKey;
  if (!classKey.open(HKEY_LOCAL_MACHINE, kAdapterClassKey, KEY_READ)) return {};

  std::string id;
  for (DWORD index = 0; id.empty(); ++index) {
    const auto sub = subkeyName(classKey.get(), index);
    if (!sub) break;
    char path[kMaxKeyPath + 1];
    const int n = std::snprintf(path, sizeof path, "%s\\%s", kAdapterClassKey, sub->c_str());
    if (n < 0 || static_cast<std::size_t>(n) > kMaxKeyPath) continue;
    // Some subkeys (such as "Properties") refuse reading; they are not adapters we can use.
    RegKey adapter;
    if (!adapter.open(HKEY_LOCAL_MACHINE, path, KEY_READ)) continue;
    id = instanceIdIfNamed(adapter.get(), "DriverDesc", name);
    if (id.empty()) id = instanceIdIfNamed(adapter.get(), "FriendlyName", name);
  }
  return id;
}

bool setAdapterNameServers(const std::string& id, const std::vector<std::string>& servers) {
  const std::string path = std::string(kInterfacesKey) + "\\" + id;
  RegKey iface;
  if (!iface.open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_SET_VALUE)) {
    printLine("[Daemon] Failed to open adapter registry: " + id);
    return false;
  }

  bool ok = true;
  if (servers.empty()) {
    RegDeleteValueA(iface.get(), kNameServer);
  } else {
    std::string joined;
    for (const auto& server : servers) {
      if (!joined.empty()) joined += ',';
      joined += server;
    }
    ok = RegSetValueExA(iface.get(), kNameServer, 0, REG_SZ, reinterpret_cast<const BYTE*>(joined.c_str()),
                        static_cast<DWORD>(joined.size() + 1)) == ERROR_SUCCESS;
  }
  iface.close();
  notifyNetworkChange();
  return ok;
}

bool resetAllAdaptersToDhcp() {
  RegKey interfaces;
  if (!interfaces.open(HKEY_LOCAL_MACHINE, kInterfacesKey, KEY_ENUMERATE_SUB_KEYS | KEY_SET_VALUE)) {
    printLine("[Daemon] Failed to open Interfaces key");
    return false;
  }

  bool anyOpened = false;
  for (DWORD index = 0;; ++index) {
    const auto sub = subkeyName(interfaces.get(), index);
    if (!sub) break;
    RegKey iface;
    if (!iface.open(interfaces.get(), sub->c_str(), KEY_SET_VALUE)) continue;
    // An interface without static servers already uses DHCP; the result does not matter.
    RegDeleteValueA(iface.get(), kNameServer);
    anyOpened = true;
  }
  interfaces.close();
  notifyNetworkChange();
  return anyOpened;
}

void notifyNetworkChange() {
  DWORD_PTR result = 0;
  SendMessageTimeoutA(HWND_BROADCAST, WM_WININICHANGE, 0, reinterpret_cast<LPARAM>("Network"),
                      SMTO_ABORTIFHUNG, 5000, &result);
}

}  // namespace ombrix::wardel
