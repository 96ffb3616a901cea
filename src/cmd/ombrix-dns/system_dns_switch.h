// start --set-system-dns: once the listeners are up, the chosen adapters are pointed at the server;
// what they used before is kept in a file, and wardel (beside the program) watches this process
// with that file, so that the settings come back even when the server is killed; at shutdown the
// server puts them back itself.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "platform/dns_settings.h"

namespace ombrix::cmd {

// The address the system's DNS is pointed at for the server's listen address: its IPv4 address, or
// 127.0.0.1 when it listens on every address. An error for a port other than 53 (Windows asks DNS
// servers on port 53 only), an IPv6 address (the adapters' setting kept here is IPv4) or a name.
Result<std::string> SystemDnsAddress(const std::string& listen);

// --dns-adapters: the names between commas, blanks around them trimmed, empty ones dropped.
std::vector<std::string> SplitAdapterNames(std::string_view text);

class SystemDnsSwitch {
 public:
  struct Options {
    std::vector<std::string> adapters;  // names; empty: those with a default gateway
    std::string listen;
  };

  // What can be checked before anything listens: the address, the adapters, the right to change
  // them, wardel beside the program; and a file that an earlier server left: its settings are put
  // back now when that server has gone, and it is an error when it still runs. Null (after a
  // warning on `err`) when no adapter has a default gateway and none was named.
  static Result<std::unique_ptr<SystemDnsSwitch>> Prepare(const Options& options, std::ostream& out,
                                                          std::ostream& err);

  // Saves the adapters' settings, starts wardel on this process, points the adapters at the server.
  // On an error nothing is left changed.
  Error Apply(std::ostream& out, std::ostream& err);

  // Puts the saved settings back and removes the file, once: later calls do nothing. Any thread.
  void Restore(std::ostream& out, std::ostream& err);

 private:
  SystemDnsSwitch() = default;

  std::mutex mu_;
  std::vector<platform::DnsAdapter> adapters_;
  std::string address_;
  std::string saved_file_;
  std::string watchdog_;
  std::string watchdog_log_;
  platform::SavedSystemDns saved_;
  bool applied_ = false;
};

// `dns restore`: puts back the settings saved in the file by hand.
int CmdDns(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace ombrix::cmd
