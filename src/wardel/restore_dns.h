// Puts the DNS servers back once the watched process has gone.
#pragma once

#include <string>

namespace ombrix::wardel {

// "dhcp" or an empty setting clears every interface's static servers; anything else is a
// comma-separated list for the named adapter.
void RestoreDns(const std::string& adapter, const std::string& dns);

}  // namespace ombrix::wardel
