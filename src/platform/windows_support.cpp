/*
 * Converts text between UTF-8 and the wide strings of Windows calls, and gives Windows error codes
 * a `std::error_category` with messages from FormatMessageW. Wide and Utf8 each call the
 * conversion function twice: first with no buffer to learn the output length, then to fill a
 * string of exactly that length. LastError pairs GetLastError's code with the one category
 * instance.
 */
#ifdef _WIN32
#include "platform/windows_support.h"

#include <cctype>

namespace ombrix::platform {

std::wstring Wide(std::string_view utf8) {
  // Returning early matters because a zero input length makes the conversion call fail and return
  // 0.
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buf),
        0, nullptr);
    // With no system text for the code, the message is "error " and the number, for example "error
    // 12345".
    std::string text = n > 0 ? Utf8(std::wstring_view(buf, n)) : "error " + std::to_string(code);
    if (buf != nullptr) ::LocalFree(buf);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
  }
};

}  // namespace

const std::error_category& WindowsCategory() {
  // A single function-local instance, so every code made by LastError compares equal by category.
  static const Category kCategory;
  return kCategory;
}

std::error_code LastError() {
  return {static_cast<int>(::GetLastError()), WindowsCategory()};
}

}  // namespace ombrix::platform
#endif
