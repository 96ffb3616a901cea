/*
 * Chooses and logs one of three restores: every interface to DHCP, a comma list of servers for one
 * named adapter, or each adapter back to what a saved file records. The adapter path goes through
 * FindAdapterInstanceId and SetAdapterNameServers, and falls back to DHCP everywhere when the
 * adapter is not found. The file path reads and checks the file with ReadSavedDnsFile and restores
 * through RestoreSavedDns. It removes the file only when every adapter succeeded.
 */
#include "wardel/restore_dns.h"

#include "wardel/adapter_dns.h"
#include "winsupport/console.h"
#include "winsupport/saved_dns.h"

namespace ombrix::wardel {

using winsupport::PrintLine;

namespace {

void RestoreAllToDhcp() {
  PrintLine("[Daemon] Restoring DNS to DHCP...");
  if (ResetAllAdaptersToDhcp()) {
    PrintLine("[Daemon] DNS set to DHCP successfully.");
  } else {
    PrintLine("[Daemon] Failed to set DNS to DHCP.");
  }
}

}  // namespace

void RestoreDns(const std::string& adapter, const std::string& dns) {
  PrintLine("[Daemon] Restoring DNS configuration...");
  PrintLine("[Daemon] Adapter: " + adapter);
  PrintLine("[Daemon] DNS: " + dns);

  // Text made only of commas, such as ",,", splits to an empty list and matches neither branch, so
  // nothing is changed before the closing message.
  if (dns == "dhcp" || dns.empty()) {
    RestoreAllToDhcp();
  } else if (const auto servers = SplitServerList(dns); !servers.empty()) {
    PrintLine("[Daemon] Restoring DNS to: " + dns);
    const std::string id = FindAdapterInstanceId(adapter);
    if (!id.empty()) {
      if (SetAdapterNameServers(id, servers)) {
        PrintLine("[Daemon] DNS set successfully for adapter: " + adapter);
      } else {
        PrintLine("[Daemon] Failed to set DNS for adapter: " + adapter);
      }
    } else {
      // Without the adapter the list has nowhere to go; DHCP on every interface at least undoes
      // whatever redirection the watched process left behind.
      PrintLine("[Daemon] Adapter not found: " + adapter + ", falling back to all adapters.");
      // The fallback's result is not reported here; ResetAllAdaptersToDhcp itself prints only when
      // the Interfaces key fails to open.
      ResetAllAdaptersToDhcp();
    }
  }

  PrintLine("[Daemon] DNS restore complete.");
}

void RestoreFromFile(const std::wstring& path, DWORD pid) {
  PrintLine("[Daemon] Restoring DNS configuration...");
  PrintLine("[Daemon] Restore file: " + PathText(path));

  winsupport::SavedDns saved;
  switch (winsupport::ReadSavedDnsFile(path, saved)) {
    case winsupport::SavedDnsRead::kMissing:
      PrintLine("[Daemon] Nothing to restore: the file is gone (the process put the settings back itself).");
      break;
    case winsupport::SavedDnsRead::kUnreadable:
      PrintLine("[Daemon] Cannot read the restore file.");
      RestoreAllToDhcp();
      break;
    case winsupport::SavedDnsRead::kOk: {
      // The file names the process that wrote it; another pid means another run owns these
      // settings, so they are neither restored nor removed.
      if (saved.pid != pid) {
        PrintLine("[Daemon] The restore file belongs to process " + std::to_string(saved.pid) + ", not to " +
                  std::to_string(pid) + ": left alone.");
        break;
      }
      // results lines up with saved.adapters by index, one entry per adapter.
      const std::vector<bool> results = winsupport::RestoreSavedDns(saved);
      int failed = 0;
      for (std::size_t i = 0; i < results.size(); ++i) {
        const winsupport::SavedAdapter& a = saved.adapters[i];
        if (!results[i]) {
          ++failed;
          PrintLine("[Daemon] Failed to set DNS for adapter: " + a.name);
        } else if (a.previous.dhcp) {
          PrintLine("[Daemon] DNS set to DHCP for adapter: " + a.name);
        } else {
          PrintLine("[Daemon] DNS set to " + a.previous.servers + " for adapter: " + a.name);
        }
      }
      // Kept when anything failed, so that a restore by hand can try again.
      if (failed == 0 && winsupport::RemoveSavedDnsFile(path, pid)) {
        PrintLine("[Daemon] Restore file removed.");
      } else {
        PrintLine("[Daemon] Restore file kept.");
      }
      break;
    }
  }

  PrintLine("[Daemon] DNS restore complete.");
}

std::string PathText(const std::wstring& path) {
  if (path.empty()) return {};
  // The first call only measures the UTF-8 length and the second fills a string of that size; an
  // empty path returns before either call.
  const int n = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

}  // namespace ombrix::wardel
