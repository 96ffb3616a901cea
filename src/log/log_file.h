// Sending the log to a file as well as the console (start --log-file).
#pragma once

#include <string>

#include "common/error.h"

namespace ombrix::log {

// A relative path is taken from the program's own folder. The file is appended to, never
// truncated, and stays open for the life of the process; lines then carry short timestamps and
// no colour.
Error SetupLogFile(const std::string& path);

// Where SetupLogFile puts the file for the given path.
std::string ResolveLogFilePath(const std::string& path);

}  // namespace ombrix::log
