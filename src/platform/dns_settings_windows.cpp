/*
 * Maps the platform DNS settings calls onto the winsupport helpers. Adapters are found by
 * interface id and names. Their settings are converted between this module's types and
 * winsupport's, and the saved-settings file is written and read in winsupport's format. Reads and
 * writes report failure with the adapter's display name. Announcing the change is a separate call,
 * so a batch of writes broadcasts once.
 */
#ifdef _WIN32
#include <windows.h>

#include <algorithm>

#include "platform/dns_settings.h"
#include "platform/machine_dirs.h"
#include "platform/platform.h"
#include "platform/windows_support.h"
#include "winsupport/adapter_names.h"
#include "winsupport/saved_dns.h"
#include "winsupport/tcpip_interfaces.h"

namespace ombrix::platform {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  // An empty name matches nothing, so an empty argument cannot pick an adapter that lacks a
  // description or friendly name.
  if (a.empty() || b.empty()) return false;
  const std::wstring x = Wide(a), y = Wide(b);
  // Ordinal comparison of the UTF-16 forms with case ignored: no locale rules apply.
  return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()),
                                TRUE) == CSTR_EQUAL;
}

// An interface id with its names, gathered once so that every requested name is compared against
// the same snapshot.
struct Known {
  std::string id;
  winsupport::AdapterNames names;
};

bool Called(const Known& k, std::string_view name) {
  return SameName(k.id, name) || SameName(k.names.connection, name) || SameName(k.names.description, name) ||
         SameName(k.names.friendly, name);
}

DnsAdapter AdapterOf(const Known& k) {
  return {k.id, winsupport::DisplayName(k.id, k.names)};
}

winsupport::InterfaceDns ToWin(const AdapterDns& dns) {
  // Under DHCP the static list is dropped, so a leftover server string is not written alongside
  // dhcp.
  return {dns.dhcp, dns.dhcp ? std::string() : dns.servers};
}

AdapterDns FromWin(const winsupport::InterfaceDns& dns) {
  return {dns.dhcp, dns.servers};
}

winsupport::SavedDns ToWin(const SavedSystemDns& saved) {
  winsupport::SavedDns out;
  out.pid = static_cast<unsigned long>(saved.pid);
  out.address = saved.address;
  for (const auto& a : saved.adapters)
    out.adapters.push_back({a.adapter.id, a.adapter.name, ToWin(a.previous)});
  return out;
}

}  // namespace

Result<std::vector<DnsAdapter>> FindDnsAdapters(const std::vector<std::string>& names) {
  // Every interface and its names is listed before any matching, so a name's uniqueness is judged
  // against all adapters.
  std::vector<Known> known;
  for (std::string& id : winsupport::InterfaceIds()) {
    winsupport::AdapterNames n = winsupport::NamesOf(id);
    known.push_back({std::move(id), std::move(n)});
  }
  std::vector<DnsAdapter> chosen;
  // With no names, adapters without a default gateway are left out, in the order InterfaceIds
  // gave.
  if (names.empty()) {
    for (const Known& k : known) {
      if (winsupport::HasDefaultGateway(k.id)) chosen.push_back(AdapterOf(k));
    }
    return chosen;
  }
  for (const std::string& name : names) {
    std::vector<const Known*> matches;
    for (const Known& k : known) {
      if (Called(k, name)) matches.push_back(&k);
    }
    if (matches.empty()) return Error::Format("no network adapter is called \"{}\"", name);
    // An ambiguous name fails and lists the ids of all the adapters it matched, joined by ", ".
    if (matches.size() > 1) {
      std::string list;
      for (const Known* k : matches) list += (list.empty() ? "" : ", ") + k->id;
      return Error::Format("\"{}\" names more than one network adapter: {}", name, list);
    }
    // A name that resolves to an adapter already chosen (its connection name after its id, say) is
    // skipped, so each adapter appears once, at its first position.
    const bool seen = std::any_of(chosen.begin(), chosen.end(),
                                  [&](const DnsAdapter& a) { return a.id == matches[0]->id; });
    if (!seen) chosen.push_back(AdapterOf(*matches[0]));
  }
  return chosen;
}

Error CheckCanChangeDns(const std::vector<DnsAdapter>& adapters) {
  for (const DnsAdapter& a : adapters) {
    // Stops at the first adapter whose settings cannot be opened for writing; the adapters after
    // it are not checked.
    if (!winsupport::CanWriteInterfaceDns(a.id)) {
      return Error::FromCode(
          std::make_error_code(std::errc::permission_denied),
          fmt::format("cannot change the DNS servers of {}: its settings do not open for writing "
                      "(run as Administrator)",
                      a.name));
    }
  }
  return {};
}

Result<AdapterDns> ReadAdapterDns(const DnsAdapter& adapter) {
  const auto dns = winsupport::ReadInterfaceDns(adapter.id);
  if (!dns) return Error::Format("cannot read the DNS servers of {}", adapter.name);
  // The same StorableField test guards the address written to the saved file; servers that fail it
  // are refused when read.
  if (!winsupport::StorableField(dns->servers))
    return Error::Format("the DNS servers of {} hold control characters", adapter.name);
  return FromWin(*dns);
}

Error WriteAdapterDns(const DnsAdapter& adapter, const AdapterDns& dns) {
  if (!winsupport::WriteInterfaceDns(adapter.id, ToWin(dns)))
    return Error::Format("cannot change the DNS servers of {}", adapter.name);
  return {};
}

void AnnounceDnsChange() {
  winsupport::NotifyNetworkChange();
}

Error WriteSavedSystemDns(const std::string& path, const SavedSystemDns& saved) {
  // The address is checked before the folder is made, so a rejected address creates nothing on
  // disk.
  if (!winsupport::StorableField(saved.address)) return Error::New("the address holds control characters");
  if (Error err = MkdirPrivate(ParentDir(path))) return err;
  return WriteFileAtomic(path, winsupport::FormatSavedDns(ToWin(saved)), 0600);
}

Result<std::optional<SavedSystemDns>> ReadSavedSystemDns(const std::string& path) {
  winsupport::SavedDns saved;
  // A missing file is not an error and gives nullopt, an unreadable or incomplete one is, and only
  // kOk goes on to the conversion.
  switch (winsupport::ReadSavedDnsFile(Wide(path), saved)) {
    case winsupport::SavedDnsRead::kMissing:
      return std::optional<SavedSystemDns>();
    case winsupport::SavedDnsRead::kUnreadable:
      return Error::Format("{} cannot be read, or holds no saved DNS settings", path);
    case winsupport::SavedDnsRead::kOk:
      break;
  }
  SavedSystemDns out;
  // The pid is stored unsigned by winsupport and converted back to int here, the reverse of ToWin.
  out.pid = static_cast<int>(saved.pid);
  out.address = saved.address;
  for (const auto& a : saved.adapters) out.adapters.push_back({{a.id, a.name}, FromWin(a.previous)});
  return std::optional<SavedSystemDns>(std::move(out));
}

void RemoveSavedSystemDns(const std::string& path, int pid) {
  winsupport::RemoveSavedDnsFile(Wide(path), static_cast<unsigned long>(pid));
}

std::vector<std::string> RestoreSystemDns(const SavedSystemDns& saved) {
  // The flags are matched to saved.adapters by position, the order in which ToWin passed the
  // adapters.
  const std::vector<bool> results = winsupport::RestoreSavedDns(ToWin(saved));
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) failed.push_back(saved.adapters[i].adapter.name);
  }
  return failed;
}

}  // namespace ombrix::platform
#endif
