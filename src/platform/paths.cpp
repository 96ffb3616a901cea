/*
 * Path helpers shared by every system: each one turns the UTF-8 text into a std::filesystem path,
 * lets the library do the work with the system's separator and rules, and turns the result back
 * into UTF-8.
 */
#include <filesystem>

#include "platform/platform.h"

namespace ombrix::platform {

namespace {

// std::filesystem reads a narrow text in the system's code page on Windows; paths here are UTF-8.
std::filesystem::path FromUtf8(std::string_view s) {
  // The u8string makes the library read the bytes as UTF-8 whatever the system's code page.
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string ToUtf8(const std::filesystem::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  return ToUtf8(FromUtf8(dir) / FromUtf8(name));
}

std::string ParentDir(std::string_view path) {
  return ToUtf8(FromUtf8(path).parent_path());
}

bool IsAbsolutePath(std::string_view path) {
  return FromUtf8(path).is_absolute();
}

std::string AbsolutePath(std::string_view path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(FromUtf8(path), ec);
  // When the working folder can't be read, the input comes back unchanged; lexically_normal drops
  // "." and "x/.." parts without touching the disk.
  return ec ? std::string(path) : ToUtf8(abs.lexically_normal());
}

bool FileExists(std::string_view path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(FromUtf8(path), ec);
}

}  // namespace ombrix::platform
