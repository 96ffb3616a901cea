// The PID file of `start --daemon`: the server's process id in decimal, for `stop` and for
// tools that watch the server.
#pragma once

#include <string>

#include "common/error.h"
#include "common/result.h"

namespace ombrix::control {

// The user's configuration folder + "ombrix-dns/ombrix-dns.pid", or "ombrix-dns.pid".
std::string DefaultPidFile();

// Creates the folder, then writes this process's id (no line end) in one step: a reader sees
// the whole id or the previous content, never a part.
Error WritePidFile(const std::string& path);

// The id in the file, white space trimmed. Only a positive decimal number is an id.
Result<int> ReadPidFile(const std::string& path);

// Deletes the file; errors are ignored.
void RemovePidFile(const std::string& path);

}  // namespace ombrix::control
