// Puts the DNS servers back once the watched process has gone.
#pragma once

#include <windows.h>

#include <string>

namespace ombrix::wardel {

// "dhcp" or an empty setting clears every interface's static servers; anything else is a
// comma-separated list for the named adapter.
void RestoreDns(const std::string& adapter, const std::string& dns);

// Every adapter back to the settings saved in the file by the server `pid`, which then goes. A file
// that is gone was restored by the server itself; one of another server is left alone; one that
// cannot be read leaves no way to know what was there, so every interface goes back to DHCP.
void RestoreFromFile(const std::wstring& path, DWORD pid);

// The path as UTF-8, for messages.
std::string PathText(const std::wstring& path);

}  // namespace ombrix::wardel
