// The DNS settings that `ombrix-dns start --set-system-dns` replaced, kept in a file while the server
// runs, so that they come back exactly however the server ends: from the server itself at its
// shutdown, from wardel (--restore-file) when the server was killed, or by hand (`ombrix-dns dns
// restore`). All three read the file and write the registry through this code.
//
// The file is text, one record a line, fields separated by tabs:
//   ombrix-dns system DNS 1
//   pid      <id of the server that made the change>
//   address  <the address it pointed the adapters at>
//   adapter  <interface id>  dhcp                 <name>
//   adapter  <interface id>  static  <NameServer> <name>
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winsupport/tcpip_interfaces.h"

namespace ombrix::winsupport {

struct SavedAdapter {
  std::string id;
  std::string name;  // for messages only (UTF-8)
  InterfaceDns previous;
};

struct SavedDns {
  unsigned long pid = 0;
  std::string address;
  std::vector<SavedAdapter> adapters;
};

// Whether a value can stand in a field of the file (no tab, no line end, no other control character).
bool StorableField(std::string_view value);

// The file's text. Names are stored with their control characters blanked; the caller checks the
// other fields with StorableField first.
std::string FormatSavedDns(const SavedDns& saved);

// Nullopt for anything that is not such a file, whole and well formed.
std::optional<SavedDns> ParseSavedDns(std::string_view text);

enum class SavedDnsRead { kOk, kMissing, kUnreadable };

// Reads and parses the file at a UTF-16 path (any character a path may hold).
SavedDnsRead ReadSavedDnsFile(const std::wstring& path, SavedDns& out);

// Removes the file if it still names the server `pid`: a server started meanwhile may have put a
// file of its own there. True when the file is gone afterwards or belongs to another server.
bool RemoveSavedDnsFile(const std::wstring& path, unsigned long pid);

// Writes every adapter's previous settings back and announces the change once. One result per
// adapter, in order: false where its key could not be written.
std::vector<bool> RestoreSavedDns(const SavedDns& saved);

}  // namespace ombrix::winsupport
