// The start command: flag parsing. The server itself is started from here once it exists.
#include "cmd/ombrix-dns/commands.h"
#include "cmd/ombrix-dns/start_flags.h"

namespace ombrix::cmd {

int cmdStart(const std::vector<std::string>& args, const std::string& defaultPolicy, std::ostream&,
             std::ostream& err) {
  const StartFlagsResult flags = parseStartFlags(args, defaultPolicy, err);
  if (flags.status != FlagSet::Status::kOk) return FlagSet::ExitStatus(flags.status);
  err << "Error: not implemented yet\n";
  return 1;
}

}  // namespace ombrix::cmd
