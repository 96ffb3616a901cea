/*
 * Looks up the names of one interface id. The connection name comes from the Network control key;
 * DriverDesc and FriendlyName come from the adapter-class subkey whose NetCfgInstanceId matches.
 * Names are read as UTF-16 and returned as UTF-8, and any that cannot be read stays empty.
 * DisplayName picks the connection name, else the description, else the id.
 */
#include "winsupport/adapter_names.h"

#include <windows.h>

#include "winsupport/reg_key.h"

namespace ombrix::winsupport {

namespace {

// Where the connection name lives: a subkey per interface id, and in it Connection\Name.
constexpr const char* kNetworkKey =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxInstanceId = 127;

// Interface ids are GUIDs in braces, whose hexadecimal digits may come in either case.
bool SameId(const std::string& a, const std::string& b) {
  // Differing lengths fail before the compare; NORM_IGNORECASE makes lower-case and upper-case hex
  // digits of the same GUID equal.
  return a.size() == b.size() &&
         CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()), b.data(),
                        static_cast<int>(b.size())) == CSTR_EQUAL;
}

}  // namespace

AdapterNames NamesOf(const std::string& id) {
  AdapterNames names;
  RegKey connection;
  const std::string connection_path = std::string(kNetworkKey) + "\\" + id + "\\Connection";
  if (connection.Open(HKEY_LOCAL_MACHINE, connection_path.c_str(), KEY_QUERY_VALUE)) {
    names.connection = ReadStringUtf8(connection.Get(), L"Name", kMaxName).value_or(std::string());
  }

  RegKey class_key;
  if (!class_key.Open(HKEY_LOCAL_MACHINE, kAdapterClassKey, KEY_ENUMERATE_SUB_KEYS)) return names;
  for (DWORD index = 0;; ++index) {
    const auto sub = SubkeyName(class_key.Get(), index);
    if (!sub) break;
    RegKey adapter;
    // Opened relative to the class key with query rights only; a subkey that refuses is skipped.
    if (!adapter.Open(class_key.Get(), sub->c_str(), KEY_QUERY_VALUE)) continue;
    const auto instance = ReadString(adapter.Get(), "NetCfgInstanceId", kMaxInstanceId);
    if (!instance || !SameId(*instance, id)) continue;
    names.description = ReadStringUtf8(adapter.Get(), L"DriverDesc", kMaxName).value_or(std::string());
    names.friendly = ReadStringUtf8(adapter.Get(), L"FriendlyName", kMaxName).value_or(std::string());
    // The first matching subkey wins; the search does not continue.
    break;
  }
  return names;
}

std::string DisplayName(const std::string& id, const AdapterNames& names) {
  if (!names.connection.empty()) return names.connection;
  if (!names.description.empty()) return names.description;
  return id;
}

}  // namespace ombrix::winsupport
