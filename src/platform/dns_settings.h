// The DNS servers of the machine's network adapters, as the TCP/IP service keeps them (the
// registry values and change broadcast that wardel and dnsrestore use, through the same code in
// winsupport/), and the file in which a server remembers what it changed. Windows only: elsewhere
// every call fails, saying that it needs Windows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace ombrix::platform {

struct DnsAdapter {
  std::string id;    // the interface id
  std::string name;  // for messages: the connection name ("Wi-Fi"), else the description, else the id
};

// An adapter's DNS servers: a static list, or those DHCP hands out.
struct AdapterDns {
  bool dhcp = true;
  std::string servers;
  friend bool operator==(const AdapterDns&, const AdapterDns&) = default;
};

// The adapters named, each by its connection name, description, friendly name or interface id
// (without regard to case), in the order given; with no names, every adapter with a default
// gateway. A name that matches no adapter, or more than one, is an error.
Result<std::vector<DnsAdapter>> FindDnsAdapters(const std::vector<std::string>& names);

// An error naming the first adapter whose DNS servers this process may not change.
Error CheckCanChangeDns(const std::vector<DnsAdapter>& adapters);

Result<AdapterDns> ReadAdapterDns(const DnsAdapter& adapter);

// Writes the adapter's DNS servers; the change is announced by AnnounceDnsChange.
Error WriteAdapterDns(const DnsAdapter& adapter, const AdapterDns& dns);

// Tells running programs, once for a batch of writes, that the network settings changed.
void AnnounceDnsChange();

// What a server changed: its process id, the address it pointed the adapters at, and each
// adapter's settings before.
struct SavedSystemDns {
  int pid = 0;
  std::string address;
  struct Adapter {
    DnsAdapter adapter;
    AdapterDns previous;
  };
  std::vector<Adapter> adapters;
};

// Writes the file in one step, in a folder that only administrators and the system may open.
Error WriteSavedSystemDns(const std::string& path, const SavedSystemDns& saved);

// The file's content; nullopt when there is no file. A file that cannot be read or is not whole is
// an error.
Result<std::optional<SavedSystemDns>> ReadSavedSystemDns(const std::string& path);

// Removes the file when it still belongs to the server `pid`.
void RemoveSavedSystemDns(const std::string& path, int pid);

// Writes every adapter's previous settings back and announces the change. The names of the
// adapters whose settings could not be written (their previous settings stay in the file).
std::vector<std::string> RestoreSystemDns(const SavedSystemDns& saved);

}  // namespace ombrix::platform
