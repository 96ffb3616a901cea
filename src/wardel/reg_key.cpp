#include "reg_key.h"

#include <cstring>

namespace ombrix::wardel {

bool RegKey::open(HKEY parent, const char* path, REGSAM access) {
  close();
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, path, 0, access, &key) != ERROR_SUCCESS) return false;
  key_ = key;
  return true;
}

void RegKey::close() {
  if (key_ != nullptr) {
    RegCloseKey(key_);
    key_ = nullptr;
  }
}

std::optional<std::string> readString(HKEY key, const char* name, std::size_t maxChars) {
  std::string buf(maxChars + 1, '\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The registry does not guarantee a terminating zero: a value that fills the whole buffer without
  // one is longer than allowed.
  const std::size_t len = strnlen(buf.data(), size);
  if (len > maxChars) return std::nullopt;
  buf.resize(len);
  return buf;
}

}  // namespace ombrix::wardel
