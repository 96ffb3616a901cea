// wardel: watches a process by its id and, once it has gone, restores the machine's DNS servers.
#include <windows.h>

#include <string>

#include "wardel/options.h"
#include "wardel/process_watch.h"
#include "wardel/restore_dns.h"
#include "winsupport/console.h"

using namespace ombrix::wardel;
using ombrix::winsupport::PrintLine;

namespace {

// The file mode wins: with --restore-file set, the adapter and dns options are not used.
void Restore(const Options& opts) {
  if (opts.restore_file) {
    RestoreFromFile(*opts.restore_file, opts.pid);
  } else {
    RestoreDns(opts.adapter, opts.dns);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = ReadOptions(argc, argv);
  // ReadOptions leaves zero when --monitor was missing, had no value or did not start with a
  // number.
  if (opts.pid == 0) {
    PrintUsage();
    return 1;
  }

  PrintLine("========================================");
  PrintLine("  DNS Daemon");
  PrintLine("  Monitoring PID: " + std::to_string(opts.pid));
  if (opts.restore_file) {
    PrintLine("  Restore file: " + PathText(*opts.restore_file));
  } else {
    PrintLine("  Adapter: " + opts.adapter);
    PrintLine("  Restore DNS: " + opts.dns);
  }
  PrintLine("========================================");

  // Checked once before the loop, so a process that has already gone is restored without a
  // two-second wait.
  if (ProcessGone(opts.pid)) {
    PrintLine("[Daemon] Target process not found, restoring DNS immediately...");
    Restore(opts);
    return 0;
  }

  PrintLine("[Daemon] Monitoring started, checking every 2 seconds...");
  // ProcessGone also reports true when the process cannot be opened, which ends the wait as well.
  do {
    Sleep(2000);
  } while (!ProcessGone(opts.pid));

  PrintLine("[Daemon] Main process (PID: " + std::to_string(opts.pid) + ") has exited!");
  Restore(opts);
  PrintLine("[Daemon] Daemon exiting.");
  return 0;
}
