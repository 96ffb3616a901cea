// Other processes and outside programs: which program a process runs, the terminate request,
// and PowerShell (Windows only).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace ombrix::platform {

// This process's id.
int CurrentPid();

// The file of the program that process `pid` runs (Linux: /proc/PID/exe; Windows: the process
// image). A process that does not exist is an error carrying std::errc::no_such_process.
Result<std::string> ProcessImagePath(int pid);

// Whether two program paths name the same program, by file name: an ombrix-dns started from
// another folder counts; a file that was replaced while it ran (Linux adds " (deleted)") too;
// on Windows without regard to case.
bool SameProgram(std::string_view image, std::string_view self);

// Asks the process to end (SIGTERM); no forced termination. On Windows a process cannot be sent
// that request: the operating system's not-supported error.
Error KillProcess(int pid);

// Runs `powershell -NoProfile -Command <script>` with this program's standard output and error,
// and waits for it. A non-zero exit status is an error ("exit status N"). Only Windows has the
// firewall cmdlets the scripts use: elsewhere this fails without running anything.
Error RunPowerShell(const std::string& script);

// One command-line argument quoted for a Windows program's argument parser, so that it arrives
// as exactly this text whatever quotes, backslashes or blanks it holds.
std::string QuoteWindowsArg(std::string_view arg);

}  // namespace ombrix::platform
