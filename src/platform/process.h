// Other programs and processes: running the system's tools, what a process id names, and the
// command line as UTF-8 text.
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

// The Windows command line that hands `args` to a program unchanged (the quoting that the C
// runtime's argument parser undoes). Portable, so that it can be tested anywhere.
std::string WindowsCommandLine(const std::vector<std::string>& args);

int CurrentProcessId();

// Whether process `pid` runs a program file of the same name as this process's own (the image name
// on Windows; the file behind /proc/PID/exe elsewhere). False for an id that names no process, an
// ended one, or another program: a stale PID file may name any of these.
Result<bool> RunsThisProgram(int pid);

// Asks process `pid` to end (the terminate signal). Windows has no such request: there the result is
// an error carrying std::errc::not_supported, or the failure to find the process.
Error RequestTerminate(int pid);

// The arguments after the program name as UTF-8 (Windows hands main() its own code page's text).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

}  // namespace ombrix::platform
