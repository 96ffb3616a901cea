// The TCP/IP service's per-interface settings, where a static DNS server list lives.
//
// These keys, like the adapter class key wardel reads, are under HKLM\SYSTEM, which the WOW64 registry
// redirection shares between 32-bit and 64-bit programs: the 32-bit tools read and write the very
// values the 64-bit system uses, with no KEY_WOW64_64KEY needed. A key under HKLM\SOFTWARE would not
// be shared.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// An interface's DNS servers as the TCP/IP service keeps them: a static list, or DHCP's (no
// NameServer value, or an empty one, which Windows reads alike).
struct InterfaceDns {
  bool dhcp = true;
  std::string servers;  // the NameServer value as it stands, when not dhcp
  friend bool operator==(const InterfaceDns&, const InterfaceDns&) = default;
};

// The interface ids, in the order of the Interfaces key; empty when it cannot be read.
std::vector<std::string> InterfaceIds();

// The interface's DNS servers; nullopt when its key cannot be read (no such interface, no rights)
// or the value is not a string of at most a few kilobytes.
std::optional<InterfaceDns> ReadInterfaceDns(const std::string& id);

// Whether this process may change the interface's DNS servers (its key opens for writing).
bool CanWriteInterfaceDns(const std::string& id);

// Writes the interface's NameServer value, or removes it for DHCP. Announces nothing: the caller
// calls NotifyNetworkChange once after a batch.
bool WriteInterfaceDns(const std::string& id, const InterfaceDns& dns);

// Whether the interface has a default gateway, set by hand (DefaultGateway) or by DHCP
// (DhcpDefaultGateway): the interfaces that reach beyond their own network.
bool HasDefaultGateway(const std::string& id);

}  // namespace ombrix::winsupport
