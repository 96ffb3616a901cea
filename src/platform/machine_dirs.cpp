#include "platform/machine_dirs.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "platform/windows_support.h"
#else
#include <sys/stat.h>
#endif

#include "platform/platform.h"

namespace ombrix::platform {

#ifdef _WIN32

Result<std::string> ProgramDataDir() {
  // The system's own answer, not the environment's: a service's environment need not name it (Wine
  // gives services the public profile's folder there).
  wchar_t buf[MAX_PATH];
  const HRESULT hr = ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
  if (FAILED(hr))
    return Error::Format("the folder %ProgramData% is unknown (error {:#x})", static_cast<unsigned long>(hr));
  return Utf8(buf);
}

Error MkdirPrivate(const std::string& path) {
  // Full control for the system (SY) and the administrators (BA), inherited by files and folders
  // made inside; P: the parent's entries (such as read access for all users) do not flow in.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                              SDDL_REVISION_1, &sd, nullptr))
    return PathError("mkdir", path, LastError());
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { ::LocalFree(sd); }
  } const owned{sd};

  if (const std::string parent = ParentDir(path); !parent.empty() && parent != path) {
    if (Error err = MkdirAll(parent, 0755)) return err;
  }
  std::wstring wide = Wide(path);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  if (::CreateDirectoryW(wide.c_str(), &sa)) return {};
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return PathError("mkdir", path, LastError());
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return PathError("mkdir", path, std::make_error_code(std::errc::not_a_directory));

  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  const DWORD rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS)
    return PathError("set the access list of", path, {static_cast<int>(rc), WindowsCategory()});
  return {};
}

#else

Result<std::string> ProgramDataDir() {
  return Error::New("%ProgramData% exists only on Windows");
}

Error MkdirPrivate(const std::string& path) {
  if (Error err = MkdirAll(path, 0700)) return err;
  if (::chmod(path.c_str(), 0700) != 0) return PathError("chmod", path, {errno, std::generic_category()});
  return {};
}

#endif

}  // namespace ombrix::platform
