// The daemon's command line: which process to watch, which adapter to restore, and to what; or the
// file of saved settings to restore every adapter from.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace ombrix::wardel {

struct Options {
  DWORD pid = 0;
  std::string adapter = "WLAN";
  std::string dns = "dhcp";
  // --restore-file: when set, --adapter and --dns do not apply. UTF-16, as the path may hold any
  // character.
  std::optional<std::wstring> restore_file;
};

Options ReadOptions(int argc, char** argv);

void PrintUsage();

}  // namespace ombrix::wardel
