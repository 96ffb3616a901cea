/*
 * Writes and reads the saved-settings file. It holds a header line, a pid line, an address line,
 * and one tab-separated line per adapter with its id, dhcp or static, the server text and the
 * name. ParseSavedDns accepts only that exact shape, and ReadSavedDnsFile tells a missing file
 * apart from one that cannot be opened, read or parsed. RestoreSavedDns writes each adapter's
 * previous settings and announces the change once; RemoveSavedDnsFile deletes the file unless it
 * is missing or now names another pid.
 */
#include "winsupport/saved_dns.h"

#include <windows.h>

#include "winsupport/scoped_handle.h"

namespace ombrix::winsupport {

namespace {

// The first line must equal this exactly, or the whole file is refused.
constexpr std::string_view kHeader = "ombrix-dns system DNS 1";
// A real file holds a few lines; anything much larger is not one.
constexpr DWORD kMaxFileSize = 1 << 20;

// Unlike SplitServerList, empty pieces are kept so that field counts stay exact: "a\t\tb" gives
// three parts.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// A tab or line end inside a name would shift the fields or split the line, so every control
// character becomes a space.
std::string Blanked(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// Accepts only one to ten ASCII digits whose value is non-zero and fits in 32 bits: "4294967296"
// has ten digits but is too large.
std::optional<unsigned long> ParsePid(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<unsigned long>(value);
}

using FileHandle = ScopedHandle<HANDLE, CloseHandle>;

}  // namespace

bool StorableField(std::string_view value) {
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string FormatSavedDns(const SavedDns& saved) {
  // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about chains of string additions.
  std::string out(kHeader);
  // Only the name is blanked; the id, address and server text are written unchanged, and
  // StorableField is the test for characters that would break the layout.
  out.append("\npid\t").append(std::to_string(saved.pid));
  out.append("\naddress\t").append(saved.address).append("\n");
  for (const SavedAdapter& a : saved.adapters) {
    out.append("adapter\t").append(a.id).append("\t");
    if (a.previous.dhcp) {
      // A dhcp line keeps an empty server field, so every adapter line has five fields.
      out.append("dhcp\t");
    } else {
      out.append("static\t").append(a.previous.servers);
    }
    out.append("\t").append(Blanked(a.name)).append("\n");
  }
  return out;
}

std::optional<SavedDns> ParseSavedDns(std::string_view text) {
  // A file cut short by a crash while it was written lacks its last line end.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  // The last line end is removed so that Split does not produce a trailing empty line, which would
  // be refused.
  text.remove_suffix(1);
  SavedDns saved;
  bool have_pid = false;
  bool have_address = false;
  bool first = true;
  for (std::string_view line : Split(text, '\n')) {
    // Lines ending in CR LF are accepted as well.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != kHeader) return std::nullopt;
      first = false;
      continue;
    }
    const std::vector<std::string_view> f = Split(line, '\t');
    // Split always returns at least one part, so f[0] exists; a second pid or address line refuses
    // the file.
    if (f[0] == "pid" && f.size() == 2 && !have_pid) {
      const auto pid = ParsePid(f[1]);
      if (!pid) return std::nullopt;
      saved.pid = *pid;
      have_pid = true;
    } else if (f[0] == "address" && f.size() == 2 && !have_address && !f[1].empty()) {
      saved.address = std::string(f[1]);
      have_address = true;
    } else if (f[0] == "adapter" && f.size() == 5 && !f[1].empty()) {
      SavedAdapter a{std::string(f[1]), std::string(f[4]), {}};
      // dhcp needs an empty server field and static a non-empty one; any other pairing refuses the
      // whole file.
      if (f[2] == "dhcp" && f[3].empty()) {
        a.previous = InterfaceDns{};
      } else if (f[2] == "static" && !f[3].empty()) {
        a.previous = InterfaceDns{false, std::string(f[3])};
      } else {
        return std::nullopt;
      }
      saved.adapters.push_back(std::move(a));
    } else {
      return std::nullopt;
    }
  }
  if (!have_pid || !have_address) return std::nullopt;
  return saved;
}

SavedDnsRead ReadSavedDnsFile(const std::wstring& path, SavedDns& out) {
  const FileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? SavedDnsRead::kMissing
                                                                      : SavedDnsRead::kUnreadable;
  }
  std::string text;
  char buf[4096];
  DWORD n = 0;
  // Reads in 4096-byte blocks until ReadFile returns no bytes or fails; more than 1 MiB counts as
  // unreadable.
  while (ReadFile(file.Get(), buf, sizeof buf, &n, nullptr) && n > 0) {
    text.append(buf, n);
    if (text.size() > kMaxFileSize) return SavedDnsRead::kUnreadable;
  }
  auto saved = ParseSavedDns(text);
  if (!saved) return SavedDnsRead::kUnreadable;
  out = std::move(*saved);
  return SavedDnsRead::kOk;
}

bool RemoveSavedDnsFile(const std::wstring& path, unsigned long pid) {
  SavedDns now;
  const SavedDnsRead read = ReadSavedDnsFile(path, now);
  if (read == SavedDnsRead::kMissing) return true;
  if (read == SavedDnsRead::kOk && now.pid != pid) return true;
  // A file that vanished between the read and the delete still counts as removed.
  return DeleteFileW(path.c_str()) != FALSE || GetLastError() == ERROR_FILE_NOT_FOUND;
}

std::vector<bool> RestoreSavedDns(const SavedDns& saved) {
  std::vector<bool> results;
  results.reserve(saved.adapters.size());
  // One result per adapter, in file order.
  for (const SavedAdapter& a : saved.adapters) results.push_back(WriteInterfaceDns(a.id, a.previous));
  // A single notification covers all adapters, and none is sent when the list is empty.
  if (!saved.adapters.empty()) NotifyNetworkChange();
  return results;
}

}  // namespace ombrix::winsupport
