/*
 * Finds a network adapter's interface id by matching its DriverDesc or FriendlyName under the
 * adapter class key. It then writes or deletes the value named by kNameServerValue under that
 * interface's TCP/IP key and announces the change. SplitServerList turns comma text into the list
 * that SetAdapterNameServers joins back with commas, dropping empty pieces on the way. Resetting
 * every interface goes through ClearAllNameServers, and it counts as success when at least one
 * interface key opened.
 */
#include "wardel/adapter_dns.h"

#include <windows.h>

#include <cstdio>
#include <optional>

#include "winsupport/adapter_names.h"
#include "winsupport/console.h"
#include "winsupport/reg_key.h"
#include "winsupport/tcpip_interfaces.h"

namespace ombrix::wardel {

namespace {

using winsupport::PrintLine;
using winsupport::RegKey;

using winsupport::kAdapterClassKey;

// The longest key path that fits the buffer in FindAdapterInstanceId; longer paths are skipped
// rather than cut short.
constexpr std::size_t kMaxKeyPath = 511;
constexpr std::size_t kMaxDescription = 255;
constexpr std::size_t kMaxInstanceId = 127;

// The adapter's interface id when the value `field` names it exactly.
std::string InstanceIdIfNamed(HKEY adapter, const char* field, const std::string& name) {
  // A missing, unreadable or over-long value gives an empty id, just as a different value does, so
  // the caller moves on to the next field or subkey.
  const auto value = winsupport::ReadString(adapter, field, kMaxDescription);
  if (!value || *value != name) return {};
  return winsupport::ReadString(adapter, "NetCfgInstanceId", kMaxInstanceId).value_or(std::string());
}

}  // namespace

std::vector<std::string> SplitServerList(std::string_view text) {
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

std::string FindAdapterInstanceId(const std::string& name) {
  RegKey class_key;
  if (!class_key.Open(HKEY_LOCAL_MACHINE, kAdapterClassKey, KEY_READ)) return {};

  std::string id;
  // The loop ends at the first match, or when SubkeyName reports no more subkeys.
  for (DWORD index = 0; id.empty(); ++index) {
    const auto sub = winsupport::SubkeyName(class_key.Get(), index);
    if (!sub) break;
    char path[kMaxKeyPath + 1];
    const int n = std::snprintf(path, sizeof path, "%s\\%s", kAdapterClassKey, sub->c_str());
    // A failed or truncated snprintf would name the wrong key, so that subkey is skipped.
    if (n < 0 || static_cast<std::size_t>(n) > kMaxKeyPath) continue;
    // Some subkeys (such as "Properties") refuse reading; they are not adapters we can use.
    RegKey adapter;
    if (!adapter.Open(HKEY_LOCAL_MACHINE, path, KEY_READ)) continue;
    id = InstanceIdIfNamed(adapter.Get(), "DriverDesc", name);
    // FriendlyName is consulted only when DriverDesc did not match.
    if (id.empty()) id = InstanceIdIfNamed(adapter.Get(), "FriendlyName", name);
  }
  return id;
}

bool SetAdapterNameServers(const std::string& id, const std::vector<std::string>& servers) {
  const std::string path = std::string(winsupport::kInterfacesKey) + "\\" + id;
  RegKey iface;
  if (!iface.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_SET_VALUE)) {
    PrintLine("[Daemon] Failed to open adapter registry: " + id);
    return false;
  }

  bool ok = true;
  if (servers.empty()) {
    // The delete's result is not checked, so ok stays true whether or not a value was there.
    RegDeleteValueA(iface.Get(), winsupport::kNameServerValue);
  } else {
    std::string joined;
    for (const auto& server : servers) {
      if (!joined.empty()) joined += ',';
      joined += server;
    }
    ok = RegSetValueExA(iface.Get(), winsupport::kNameServerValue, 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(joined.c_str()),
                        static_cast<DWORD>(joined.size() + 1)) == ERROR_SUCCESS;
  }
  iface.Close();
  // The change is announced even when the write failed.
  winsupport::NotifyNetworkChange();
  return ok;
}

bool ResetAllAdaptersToDhcp() {
  const auto reset = winsupport::ClearAllNameServers();
  if (!reset) {
    PrintLine("[Daemon] Failed to open Interfaces key");
    return false;
  }
  // Whether a value was there to remove does not matter: an interface without one uses DHCP.
  return reset->opened > 0;
}

}  // namespace ombrix::wardel
