// The TCP/IP service's per-interface settings, where a static DNS server list lives.
//
// These keys, like the adapter class key wardel reads, are under HKLM\SYSTEM, which the WOW64 registry
// redirection shares between 32-bit and 64-bit programs: the 32-bit tools read and write the very
// values the 64-bit system uses, with no KEY_WOW64_64KEY needed. A key under HKLM\SOFTWARE would not
// be shared.
#pragma once

#include <optional>

namespace ombrix::winsupport {

// One subkey per interface, named by the interface id (an adapter's NetCfgInstanceId).
constexpr const char* kInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
// The interface's static DNS servers, comma-separated; without it the interface uses DHCP's.
constexpr const char* kNameServerValue = "NameServer";

struct NameServerReset {
  // Interface keys that could be opened for writing.
  int opened = 0;
  // Of those, the ones left without a NameServer value (removed now, or never there).
  int cleared = 0;
};

// Removes every interface's static DNS servers and announces the change. Nullopt, and nothing
// announced, when the Interfaces key itself cannot be opened.
std::optional<NameServerReset> ClearAllNameServers();

// Tells running programs that the network settings changed.
void NotifyNetworkChange();

}  // namespace ombrix::winsupport
