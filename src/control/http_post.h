// The stop command's HTTP client: one plain POST to the control API of a running server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "net/http1.h"

namespace ombrix::control {

// POSTs an empty JSON body to http://127.0.0.1:<port><path> and returns the response, whatever its
// status. Connecting, sending and reading the whole response must be done within `limit`, or the
// call fails: whatever listens on the port may accept and never answer. Responses are small here;
// a larger one is an error.
Result<net::http::Response> HttpPost(uint16_t port, const std::string& path, std::chrono::milliseconds limit);

}  // namespace ombrix::control
