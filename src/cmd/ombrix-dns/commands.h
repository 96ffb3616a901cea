// The program's commands. Each takes the arguments after its command word, writes results to
// `out` and errors to `err`, and returns the exit status instead of ending the process, so that
// tests can call them directly.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ombrix::cmd {

// The whole command line after the program name: takes out --policy-file, then dispatches.
int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage text, with the version filled in.
void PrintUsage(std::ostream& os);

// An error as a command reports it: `prefix` and the error's text on one line, then each of its
// notes (where the value stands, what would fix it) on a line of its own, indented.
void WriteError(std::ostream& err, std::string_view prefix, const Error& e);
void WriteNotes(std::ostream& err, const Error& e);

int CmdStart(const std::vector<std::string>& args, const std::string& default_policy, std::ostream& out,
             std::ostream& err);
int CmdStop(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdFirewall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// stop's fall-back when no server answers on the control port: the process in the default PID
// file, signalled only when it is an ombrix-dns.
int StopByPidFile(std::ostream& out, std::ostream& err);

// The firewall command's PowerShell script for a rule name and a program path. Both stand inside
// single quotes, with every single quote in them doubled.
std::string FirewallScript(std::string_view name, std::string_view program);
std::string PowerShellQuoted(std::string_view value);

// service install|uninstall|start|stop|status|run. `policy_file` is the global --policy-file when one
// was given (the service's own default is under %ProgramData%).
int CmdService(const std::vector<std::string>& args, const std::optional<std::string>& policy_file,
               std::ostream& out, std::ostream& err);
// The arguments after "service run" in the service's command line, from those after "service
// install": the values that name files made absolute, the global policy file in front, and the
// log file in %ProgramData% unless one is given.
std::vector<std::string> ServiceArguments(const std::vector<std::string>& args,
                                          const std::optional<std::string>& policy_file,
                                          const std::string& default_log_file);

// dns restore.
int CmdDns(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

int CmdPolicy(const std::vector<std::string>& args, const std::string& policy_file, std::ostream& out,
              std::ostream& err);
int CmdPolicyAdd(const std::vector<std::string>& args, const std::string& policy_file, std::ostream& out,
                 std::ostream& err);
int CmdPolicyRemove(const std::vector<std::string>& args, const std::string& policy_file, std::ostream& out,
                    std::ostream& err);
int CmdPolicyList(const std::vector<std::string>& args, const std::string& policy_file, std::ostream& out,
                  std::ostream& err);

}  // namespace ombrix::cmd
