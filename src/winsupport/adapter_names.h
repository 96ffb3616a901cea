// The names by which people know a network adapter, read from the registry for an interface id.
#pragma once

#include <string>

namespace ombrix::winsupport {

// The network adapter class: one subkey per adapter, with DriverDesc, FriendlyName (often absent) and
// NetCfgInstanceId (the adapter's interface id). Under HKLM\SYSTEM, shared by 32-bit and 64-bit
// programs alike (see tcpip_interfaces.h).
constexpr const char* kAdapterClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

struct AdapterNames {
  std::string connection;   // the connection's name, as Windows shows it: "Wi-Fi", "Ethernet"
  std::string description;  // the driver's description (DriverDesc)
  std::string friendly;     // FriendlyName
};

// The names of the adapter with interface id `id`; fields stay empty where the registry has none.
AdapterNames NamesOf(const std::string& id);

// What to call the adapter in messages: its connection name, else its description, else the id.
std::string DisplayName(const std::string& id, const AdapterNames& names);

}  // namespace ombrix::winsupport
