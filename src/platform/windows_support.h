// Windows only: UTF-8 text to and from the wide-character texts of the system calls, the system's
// own messages for its error codes, and handles that close themselves.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ombrix::platform {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// The category of GetLastError() and WSAGetLastError() codes; its messages are the system's own,
// lower case, without the closing full stop. (GCC 12's system_category gives C library messages
// for these numbers, which name other errors.)
const std::error_category& WindowsCategory();
std::error_code LastError();

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  void Reset(HANDLE h = nullptr) {
    if (Valid()) ::CloseHandle(h_);
    h_ = h;
  }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }
  HANDLE* Out() { return &h_; }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace ombrix::platform

#endif
