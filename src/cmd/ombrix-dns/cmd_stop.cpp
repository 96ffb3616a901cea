// The stop and firewall commands: flag parsing; their actions follow.
#include "cmd/ombrix-dns/commands.h"
#include "config/flags.h"

namespace ombrix::cmd {

using config::FlagSet;

int CmdStop(const std::vector<std::string>& args, std::ostream&, std::ostream& err) {
  FlagSet fs("stop");
  int64_t control_port = 0;
  fs.IntVar(&control_port, "control-port", 5380, "control API port");
  const auto parsed = fs.Parse(args, err);
  if (parsed.status != FlagSet::Status::kOk) return FlagSet::ExitStatus(parsed.status);
  err << "Error: not implemented yet\n";
  return 1;
}

int CmdFirewall(const std::vector<std::string>& args, std::ostream&, std::ostream& err) {
  FlagSet fs("firewall");
  std::string name;
  fs.StringVar(&name, "name", "ombrix-dns", "firewall rule display name");
  const auto parsed = fs.Parse(args, err);
  if (parsed.status != FlagSet::Status::kOk) return FlagSet::ExitStatus(parsed.status);
  err << "Error: not implemented yet\n";
  return 1;
}

}  // namespace ombrix::cmd
