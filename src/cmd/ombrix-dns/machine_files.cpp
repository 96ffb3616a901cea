/*
 * Builds machine-wide paths by joining the ProgramData folder, then ombrix-dns, then a file name;
 * a failure to find ProgramData is passed up unchanged.
 */
#include "cmd/ombrix-dns/machine_files.h"

#include "platform/machine_dirs.h"
#include "platform/platform.h"

namespace ombrix::cmd {

Result<std::string> MachineDir() {
  auto base = platform::ProgramDataDir();
  if (!base) return base.error();
  return platform::JoinPath(*base, "ombrix-dns");
}

Result<std::string> MachineFile(std::string_view name) {
  auto dir = MachineDir();
  if (!dir) return dir.error();
  return platform::JoinPath(*dir, name);
}

}  // namespace ombrix::cmd
