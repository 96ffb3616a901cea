/*
 * Wraps an HKEY that Open replaces and that Close or the destructor releases. It also provides
 * bounded reads: subkey names by index, 8-bit string values capped at a character count, and
 * UTF-16 values converted to UTF-8. Each read gives nullopt for anything it cannot read within its
 * bound, so callers treat absent, failed and too-long values alike.
 */
#include "winsupport/reg_key.h"

#include <cstring>
#include <cwchar>

namespace ombrix::winsupport {

namespace {

// The longest key name the registry allows.
constexpr std::size_t kMaxKeyName = 255;

}  // namespace

bool RegKey::Open(HKEY parent, const char* path, REGSAM access) {
  // Any key already held is closed first, so a second Open does not leave the earlier handle open.
  Close();
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, path, 0, access, &key) != ERROR_SUCCESS) return false;
  key_ = key;
  return true;
}

void RegKey::Close() {
  if (key_ != nullptr) {
    RegCloseKey(key_);
    key_ = nullptr;
  }
}

std::optional<std::string> SubkeyName(HKEY key, DWORD index) {
  char name[kMaxKeyName + 1];
  // len goes in as the buffer's size and comes back as the name's length without its terminator; a
  // name longer than the buffer makes the call fail.
  DWORD len = sizeof name;
  if (RegEnumKeyExA(key, index, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::string(name, len);
}

std::optional<std::string> ReadString(HKEY key, const char* name, std::size_t max_chars) {
  // One spare byte lets a value of exactly max_chars plus its terminator fit; a limit of 255 gives
  // a 256-byte buffer.
  std::string buf(max_chars + 1, '\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The registry does not guarantee a terminating zero: a value that fills the whole buffer without
  // one is longer than allowed.
  const std::size_t len = strnlen(buf.data(), size);
  // strnlen stops at size, so a 256-byte value with no zero under a limit of 255 gives len 256 and
  // is refused.
  if (len > max_chars) return std::nullopt;
  buf.resize(len);
  return buf;
}

std::optional<std::string> ReadStringUtf8(HKEY key, const wchar_t* name, std::size_t max_chars) {
  std::wstring buf(max_chars + 1, L'\0');
  DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  // size comes back in bytes, so it is divided into characters before the terminator is looked
  // for.
  const std::size_t len = wcsnlen(buf.data(), size / sizeof(wchar_t));
  if (len > max_chars) return std::nullopt;
  // An empty value gives an empty string without any conversion.
  if (len == 0) return std::string();
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace ombrix::winsupport
