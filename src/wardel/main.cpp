// wardel: watches a process by its id and, once it has gone, restores the machine's DNS servers.
#include <windows.h>

#include <string>

#include "console.h"
#include "options.h"
#include "process_watch.h"
#include "restore_dns.h"

using namespace ombrix::wardel;

int main(int argc, char** argv) {
  const Options opts = readOptions(argc, argv);
  if (opts.pid == 0) {
    printUsage();
    return 1;
  }

  printLine("========================================");
  printLine("  DNS Daemon");
  printLine("  Monitoring PID: " + std::to_string(opts.pid));
  printLine("  Adapter: " + opts.adapter);
  printLine("  Restore DNS: " + opts.dns);
  printLine("========================================");

  if (processGone(opts.pid)) {
    printLine("[Daemon] Target process not found, restoring DNS immediately...");
    restoreDns(opts.adapter, opts.dns);
    return 0;
  }

  printLine("[Daemon] Monitoring started, checking every 2 seconds...");
  do {
    Sleep(2000);
  } while (!processGone(opts.pid));

  printLine("[Daemon] Main process (PID: " + std::to_string(opts.pid) + ") has exited!");
  restoreDns(opts.adapter, opts.dns);
  printLine("[Daemon] Daemon exiting.");
  return 0;
}
