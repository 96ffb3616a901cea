// Folders of the machine rather than of one user, for what a service keeps and what changes the
// machine's own settings.
#pragma once

#include <string>

#include "common/error.h"
#include "common/result.h"

namespace ombrix::platform {

// Whether this is the Windows build, for the commands that only Windows has.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// %ProgramData% on Windows; elsewhere an error.
Result<std::string> ProgramDataDir();

// Creates the folder and any missing parents. The folder itself lets only administrators and the
// system in, and what is made in it inherits that (on Windows an access list, protected from the
// parent's; elsewhere permissions 0700); a folder that exists already gets the same.
Error MkdirPrivate(const std::string& path);

}  // namespace ombrix::platform
