/*
 * Points chosen network adapters' DNS at the local server and puts them back. Prepare runs the
 * checks before anything listens and recovers a file left by an earlier server. Apply records each
 * adapter's settings in the saved file, launches wardel to watch this process, and only then
 * writes the server's address, so the old settings are on disk before they are overwritten.
 * Restore undoes Apply once, and CmdDns performs the same restore by hand from the file.
 */
#include "cmd/ombrix-dns/system_dns_switch.h"

#include <algorithm>

#include <asio/ip/address.hpp>

#include "cmd/ombrix-dns/machine_files.h"
#include "common/strings.h"
#include "config/flags.h"
#include "platform/machine_dirs.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace ombrix::cmd {

namespace {

// Text for the report lines: the word DHCP for an adapter that takes its servers from DHCP,
// otherwise its server list as stored.
std::string Describe(const platform::AdapterDns& dns) {
  return dns.dhcp ? "DHCP" : dns.servers;
}

// Whether the server of that id still runs: an ombrix-dns other than this process.
bool OtherServerRuns(int pid) {
  // A saved id equal to this process's own is not a rival server, so such a file counts as left
  // behind.
  if (pid == platform::CurrentPid()) return false;
  auto image = platform::ProcessImagePath(pid);
  // A failed image lookup counts as not running.
  if (!image) return false;
  auto self = platform::ExecutablePath();
  // Comparing images keeps a reused id held by another program from counting; when this program's
  // own path is unknown, the name ombrix-dns.exe stands in.
  return platform::SameProgram(*image, self ? *self : std::string("ombrix-dns.exe"));
}

void PrintRestored(const platform::SavedSystemDns& saved, const std::vector<std::string>& failed,
                   std::ostream& out) {
  for (const auto& a : saved.adapters) {
    // Adapters whose restore failed are skipped, so only those actually set back are reported.
    if (std::find(failed.begin(), failed.end(), a.adapter.name) != failed.end()) continue;
    out << "System DNS: " << a.adapter.name << " back to " << Describe(a.previous) << "\n";
  }
}

}  // namespace

Result<std::string> SystemDnsAddress(const std::string& listen) {
  std::string host, port;
  if (Error err = SplitHostPort(listen, host, port)) return err;
  if (port != "53") {
    return Error::Format("Windows asks its DNS servers on port 53 only, and the server listens on {}",
                         listen);
  }
  if (host.empty() || host == "0.0.0.0") return std::string("127.0.0.1");
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return Error::Format("the listen address {} must be an IP address", listen);
  if (!address.is_v4()) {
    return Error::Format("the adapters' DNS servers are IPv4 addresses, and the server listens on {}",
                         listen);
  }
  return address.to_string();
}

std::vector<std::string> SplitAdapterNames(std::string_view text) {
  std::vector<std::string> names;
  while (true) {
    // Example: " Wi-Fi ,,Ethernet\t" gives "Wi-Fi" and "Ethernet", the empty middle piece dropped;
    // an empty text gives no names. Only spaces and tabs are trimmed, and repeated names are kept.
    const size_t comma = text.find(',');
    // With no comma left, substr takes the rest of the text as the last piece.
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return names;
}

Result<std::unique_ptr<SystemDnsSwitch>> SystemDnsSwitch::Prepare(const Options& options, std::ostream& out,
                                                                  std::ostream& err) {
  // Every step before the left-behind file only reads, so an error up to there leaves the system
  // as it was.
  if (!platform::kWindows) return Error::New("this needs Windows");
  auto address = SystemDnsAddress(options.listen);
  if (!address) return address.error();
  auto adapters = platform::FindDnsAdapters(options.adapters);
  if (!adapters) return adapters.error();
  if (adapters->empty()) {
    err << "Warning: --set-system-dns: no network adapter has a default gateway; the system DNS is left as "
           "it "
           "is (name adapters with --dns-adapters)\n";
    // Success with a null switch, distinct from an error result; the warning above is its only
    // trace.
    return std::unique_ptr<SystemDnsSwitch>();
  }
  // The rights are checked against the adapters actually found, whether named or chosen by
  // gateway.
  if (Error e = platform::CheckCanChangeDns(*adapters)) return e;

  std::unique_ptr<SystemDnsSwitch> s(new SystemDnsSwitch());
  s->adapters_ = std::move(*adapters);
  s->address_ = std::move(*address);
  auto saved_file = MachineFile(kSavedDnsFile);
  auto watchdog_log = MachineFile(kWatchdogLogFile);
  if (!saved_file) return saved_file.error();
  if (!watchdog_log) return watchdog_log.error();
  s->saved_file_ = std::move(*saved_file);
  s->watchdog_log_ = std::move(*watchdog_log);
  auto exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  // wardel.exe must sit in the same folder as this executable; only its existence is checked.
  s->watchdog_ = platform::JoinPath(platform::ParentDir(*exe), "wardel.exe");
  if (!platform::FileExists(s->watchdog_)) {
    return Error::Format("{} is missing: it puts the DNS settings back if the server ends without doing so",
                         s->watchdog_);
  }

  // A file left behind: its server ended without putting the settings back, and wardel did not
  // (yet) either. What the adapters use now is not what they had; the file is.
  auto left = platform::ReadSavedSystemDns(s->saved_file_);
  // A file that is present but unreadable stops the start instead of being overwritten.
  if (!left) return Error::Wrap("saved DNS settings", left.error());
  if (*left) {
    const platform::SavedSystemDns& old = **left;
    // Restoring under a live server would pull the system DNS away from it, so this is refused.
    if (OtherServerRuns(old.pid)) {
      return Error::Format(
          "ombrix-dns (process {}) has pointed the system DNS at itself already; stop it first", old.pid);
    }
    // The adapters are set back before the file is removed; on any failure the file stays, so
    // nothing saved is lost.
    const std::vector<std::string> failed = platform::RestoreSystemDns(old);
    if (!failed.empty()) {
      return Error::Format("cannot put back the DNS servers of {}, which process {} left in {}",
                           Join(failed, ", "), old.pid, s->saved_file_);
    }
    platform::RemoveSavedSystemDns(s->saved_file_, old.pid);
    out << "Put back the DNS settings that process " << old.pid << " left:\n";
    // failed is empty at this point, so every saved adapter is listed.
    PrintRestored(old, failed, out);
  }
  return s;
}

Error SystemDnsSwitch::Apply(std::ostream& out, std::ostream& err) {
  std::lock_guard lk(mu_);
  // saved_ is rebuilt from scratch on each call, tagged with this process's id and the address
  // being set.
  saved_ = platform::SavedSystemDns{platform::CurrentPid(), address_, {}};
  for (const platform::DnsAdapter& a : adapters_) {
    auto before = platform::ReadAdapterDns(a);
    // A read failure returns before the file or any adapter is written.
    if (!before) return before.error();
    // A static setting already equal to address_ is saved as its own previous value, so a restore
    // leaves it pointing here; the warning says so.
    if (!before->dhcp && before->servers == address_) {
      err << "Warning: " << a.name << " asked " << address_ << " already before; that is what it gets back\n";
    }
    saved_.adapters.push_back({a, *before});
  }
  // The file is on disk before wardel starts, since wardel is given its path to restore from.
  if (Error e = platform::WriteSavedSystemDns(saved_file_, saved_)) return e;
  auto watchdog = platform::StartDetached(
      watchdog_, {"--monitor", std::to_string(saved_.pid), "--restore-file", saved_file_}, watchdog_log_);
  if (!watchdog) {
    // Without a watchdog no adapter is changed, and the file just written is removed again.
    platform::RemoveSavedSystemDns(saved_file_, saved_.pid);
    return watchdog.error();
  }

  const platform::AdapterDns ours{false, address_};
  for (const platform::DnsAdapter& a : adapters_) {
    if (Error e = platform::WriteAdapterDns(a, ours)) {
      // Every adapter back as it was (those not reached yet are written unchanged).
      if (platform::RestoreSystemDns(saved_).empty()) platform::RemoveSavedSystemDns(saved_file_, saved_.pid);
      return e;
    }
  }
  // The change is announced and applied_ set only after every adapter was written, so Restore
  // never acts after a failed Apply.
  platform::AnnounceDnsChange();
  applied_ = true;
  for (const auto& a : saved_.adapters) {
    out << "System DNS: " << a.adapter.name << " now asks " << address_
        << " (before: " << Describe(a.previous) << ")\n";
  }
  out << "System DNS: wardel.exe (process " << *watchdog
      << ") puts the settings back if this server ends without doing so\n";
  out.flush();
  return {};
}

void SystemDnsSwitch::Restore(std::ostream& out, std::ostream& err) {
  std::lock_guard lk(mu_);
  // applied_ is cleared before restoring, so any later call returns at once, even when this
  // restore fails.
  if (!applied_) return;
  applied_ = false;
  const std::vector<std::string> failed = platform::RestoreSystemDns(saved_);
  PrintRestored(saved_, failed, out);
  out.flush();
  // The file is removed only when every adapter came back.
  if (failed.empty()) {
    platform::RemoveSavedSystemDns(saved_file_, saved_.pid);
    return;
  }
  // The file stays, and so does wardel's second chance after this process has gone.
  err << "Error: cannot put back the DNS servers of " << Join(failed, ", ") << "; they stay saved in "
      << saved_file_ << ": run \"ombrix-dns dns restore\" as administrator\n";
}

int CmdDns(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!platform::kWindows) {
    err << "Error: the dns command needs Windows\n";
    return 1;
  }
  if (args.empty()) {
    err << "Usage: ombrix-dns dns restore\n";
    return 1;
  }
  if (args[0] != "restore") {
    err << "Unknown dns subcommand: " << args[0] << "\n";
    return 1;
  }
  config::FlagSet fs("dns restore");
  const auto parsed = fs.Parse({args.begin() + 1, args.end()}, err);
  // Any parse status other than kOk returns the flag set's own exit status rather than 1.
  if (parsed.status != config::FlagSet::Status::kOk) return config::FlagSet::ExitStatus(parsed.status);

  auto path = MachineFile(kSavedDnsFile);
  if (!path) {
    err << "Error: " << path.error().Text() << "\n";
    return 1;
  }
  auto saved = platform::ReadSavedSystemDns(*path);
  if (!saved) {
    err << "Error: " << saved.error().Text() << "\n";
    return 1;
  }
  // No saved file is not success: the command exits 1.
  if (!*saved) {
    err << "No saved DNS settings (" << *path << ")\n";
    return 1;
  }
  const platform::SavedSystemDns& s = **saved;
  std::vector<platform::DnsAdapter> adapters;
  // The rights check needs only the adapters, taken from the saved entries.
  for (const auto& a : s.adapters) adapters.push_back(a.adapter);
  if (Error e = platform::CheckCanChangeDns(adapters)) {
    err << "Error: " << e.Text() << "\n";
    return 1;
  }
  const std::vector<std::string> failed = platform::RestoreSystemDns(s);
  PrintRestored(s, failed, out);
  if (!failed.empty()) {
    err << "Error: cannot put back the DNS servers of " << Join(failed, ", ") << "; they stay saved in "
        << *path << "\n";
    return 1;
  }
  // Unlike Prepare, a still-running server does not block the restore; it is only reported, after
  // the file is gone.
  platform::RemoveSavedSystemDns(*path, s.pid);
  if (OtherServerRuns(s.pid)) {
    out << "ombrix-dns (process " << s.pid << ") still runs; Windows no longer asks it\n";
  }
  return 0;
}

}  // namespace ombrix::cmd
