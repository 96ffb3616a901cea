#include "wardel/options.h"

// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdlib>
#include <string_view>

#include "winsupport/console.h"

namespace ombrix::wardel {

namespace {

using winsupport::PrintLine;

// Leading blanks and a sign are accepted and reading stops at the first non-digit; text without a
// number gives 0, which the caller takes as "no process given".
DWORD ParsePid(const char* text) {
  return static_cast<DWORD>(std::strtol(text, nullptr, 10));
}

// The --restore-file value from the UTF-16 command line: the 8-bit arguments would have lost the
// characters of a path that the system's code page lacks. The same rules as below, so that both
// readings agree on which argument is a value.
std::wstring RestoreFile() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return {};
  std::wstring file;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::wstring_view word = argv[i];
    if (word == L"--restore-file") {
      file = argv[++i];
    } else if (word == L"--monitor" || word == L"--adapter" || word == L"--dns") {
      ++i;
    }
  }
  LocalFree(argv);
  return file;
}

}  // namespace

Options ReadOptions(int argc, char** argv) {
  Options opts;
  // Each option word takes the next argument as its value; a word left without a value, and any
  // argument that is not an option word, is ignored.
  bool restore_file = false;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--monitor") {
      opts.pid = ParsePid(argv[++i]);
    } else if (word == "--adapter") {
      opts.adapter = argv[++i];
    } else if (word == "--dns") {
      opts.dns = argv[++i];
    } else if (word == "--restore-file") {
      restore_file = true;
      ++i;
    }
  }
  if (restore_file) opts.restore_file = RestoreFile();
  return opts;
}

void PrintUsage() {
  PrintLine("DNS Daemon - Monitor main process and restore DNS on exit");
  PrintLine("");
  PrintLine("Usage: wardel.exe --monitor <PID> [--adapter <name>] [--dns <servers|dhcp>]");
  PrintLine("       wardel.exe --monitor <PID> --restore-file <path>");
  PrintLine("");
  PrintLine("Parameters:");
  PrintLine("  --monitor <PID>    Main process ID to monitor (required)");
  PrintLine("  --adapter <name>   Network adapter name (default: WLAN)");
  PrintLine("  --dns <config>     DNS to restore: 'dhcp' or comma-separated IPs (default: dhcp)");
  PrintLine("  --restore-file <path>  Restore each adapter as saved by ombrix-dns --set-system-dns");
  PrintLine("");
  PrintLine("Examples:");
  PrintLine("  wardel.exe --monitor 12345 --adapter WLAN --dns dhcp");
  PrintLine("  wardel.exe --monitor 12345 --adapter \"Ethernet\" --dns \"8.8.8.8,114.114.114.114\"");
}

}  // namespace ombrix::wardel
