// The files kept for the machine rather than for one user, in %ProgramData%\ombrix-dns, a folder that
// only administrators and the system may open: the service's log, policy and PID files (the service
// runs as the system, not as the user), and the saved DNS settings of --set-system-dns, whose values
// are written back with administrator rights.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace ombrix::cmd {

constexpr std::string_view kServiceLogFile = "ombrix-dns.log";
constexpr std::string_view kServicePolicyFile = "policy.json";
constexpr std::string_view kServicePidFile = "ombrix-dns.pid";
constexpr std::string_view kSavedDnsFile = "system-dns.txt";
constexpr std::string_view kWatchdogLogFile = "wardel.log";

// %ProgramData%\ombrix-dns.
Result<std::string> MachineDir();
// A file in it.
Result<std::string> MachineFile(std::string_view name);

}  // namespace ombrix::cmd
