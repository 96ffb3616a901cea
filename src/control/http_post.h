// The stop command's HTTP client: one plain POST to the control API of a running server.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace ombrix::control {

// POSTs an empty JSON body to http://127.0.0.1:<port><path> and returns the response body,
// whatever the status. Only a failure to connect, send or read is an error. No time limit.
Result<std::string> HttpPost(uint16_t port, const std::string& path);

}  // namespace ombrix::control
