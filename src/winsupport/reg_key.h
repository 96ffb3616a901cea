// An open registry key that closes itself, and the bounded reads the tools rely on.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

namespace ombrix::winsupport {

class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() { Close(); }

  // Opens `path` below `parent`; false when the key is missing or the access is not granted.
  bool Open(HKEY parent, const char* path, REGSAM access);
  void Close();
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Subkey `index` of `key`; nullopt ends the enumeration (no more keys, or a name too long).
std::optional<std::string> SubkeyName(HKEY key, DWORD index);

// Reads a string value of at most `max_chars` characters. A missing value, a failed read and a value
// that does not fit are all "unreadable" (nullopt).
std::optional<std::string> ReadString(HKEY key, const char* name, std::size_t max_chars);

// The same for text meant for people (names that may hold any character): read as UTF-16 and given
// as UTF-8, whatever the system's 8-bit code page.
std::optional<std::string> ReadStringUtf8(HKEY key, const wchar_t* name, std::size_t max_chars);

}  // namespace ombrix::winsupport
