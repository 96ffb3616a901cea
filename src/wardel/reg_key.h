// An open registry key that closes itself, and the bounded string reads the daemon relies on.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

namespace ombrix::wardel {

class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() { close(); }

  // Opens `path` below `parent`; false when the key is missing or the access is not granted.
  bool open(HKEY parent, const char* path, REGSAM access);
  void close();
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Reads a string value of at most `maxChars` characters. A missing value, a failed read and a value
// that does not fit are all "unreadable" (nullopt).
std::optional<std::string> readString(HKEY key, const char* name, std::size_t maxChars);

}  // namespace ombrix::wardel
