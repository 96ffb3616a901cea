// Windows only: UTF-8 text to and from the wide-character texts of the system calls, and the
// system's own messages for its error codes.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace ombrix::platform {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// The category of GetLastError() and WSAGetLastError() codes; its messages are the system's own,
// lower case, without the closing full stop. (GCC 12's system_category gives C library messages
// for these numbers, which name other errors.)
const std::error_category& WindowsCategory();
std::error_code LastError();

}  // namespace ombrix::platform

#endif
