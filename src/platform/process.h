// Other programs and processes: running the system's tools, which program a process runs, the
// terminate request, and the command line as UTF-8 text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace ombrix::platform {

struct ProgramOutput {
  int exit_code = 0;
  std::string output;  // its standard output
};

// Runs `program`, looked up on the search path only (never in the working folder), with `args`,
// without standard input, with its standard output captured and its standard error discarded, and
// waits until it ends. The error says that it could not be started.
Result<ProgramOutput> RunCaptured(const std::string& program, const std::vector<std::string>& args);

// The same with the program writing to this process's own standard output and error; its exit code.
Result<int> RunAttached(const std::string& program, const std::vector<std::string>& args);

// Runs `powershell -NoProfile -Command <script>` with this program's standard output and error, and
// waits for it. A non-zero exit status is an error ("exit status N"). Only Windows has the firewall
// cmdlets the scripts use: elsewhere this fails without running anything.
Error RunPowerShell(const std::string& script);

// One argument quoted for the Windows C runtime's argument parser, so that the program receives
// exactly this text whatever blanks, quotes or backslashes it holds. Portable, so that it can be
// tested anywhere.
std::string QuoteWindowsArg(std::string_view arg);

// Starts the program at `path` (a full path, not looked up) so that it outlives this process and is
// no part of it: no console, no process group and, where the system allows, no job of ours, so that
// neither Ctrl+C, closing the console nor the end of this process reaches it. It inherits no handle
// of ours (the listeners' sockets stay ours alone); its output and errors are appended to
// `log_file`. Its process id.
Result<int> StartDetached(const std::string& path, const std::vector<std::string>& args,
                          const std::string& log_file);

// This process's id.
int CurrentPid();

// The file of the program that process `pid` runs (/proc/PID/exe; on Windows the process image).
// An id that names no running process is an error carrying std::errc::no_such_process.
Result<std::string> ProcessImagePath(int pid);

// Whether two program paths name the same program, by file name: the program started from another
// folder counts, and so does a file replaced while it ran (Linux adds " (deleted)"); on Windows
// without regard to case.
bool SameProgram(std::string_view image, std::string_view self);

// Asks process `pid` to end (the terminate signal). Windows has no such request: there the result is
// the not-supported error, or the failure to find the process.
Error KillProcess(int pid);

// The arguments after the program name as UTF-8 (Windows hands main() its own code page's text).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

}  // namespace ombrix::platform
