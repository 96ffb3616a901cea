// The daemon's command line: which process to watch, which adapter to restore, and to what.
#pragma once

#include <windows.h>

#include <string>

namespace ombrix::wardel {

struct Options {
  DWORD pid = 0;
  std::string adapter = "WLAN";
  std::string dns = "dhcp";
};

Options ReadOptions(int argc, char** argv);

void PrintUsage();

}  // namespace ombrix::wardel
