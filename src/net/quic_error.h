// The ways a QUIC connection or stream ends, as error codes of their own, so that callers can
// tell a peer's orderly close from an idle time-out, a stateless reset or a rejected 0-RTT by
// walking an error's chain (Error::HasCode).
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace ombrix::net {

enum class QuicErrc {
  kApplicationNoError = 1,  // CONNECTION_CLOSE with application code 0
  kApplicationError,        // CONNECTION_CLOSE with another application code
  kTransportNoError,        // CONNECTION_CLOSE with transport code NO_ERROR
  kTransportError,          // CONNECTION_CLOSE with another transport code, or a protocol failure
  kIdleTimeout,             // no packet within the idle timeout (counts as a time-out)
  kHandshakeTimeout,        // the handshake did not finish in time (counts as a time-out)
  kStatelessReset,          // the peer no longer knows the connection
  kEarlyDataRejected,       // 0-RTT data was refused and could not be sent again
  kLocallyClosed,           // this side closed the connection
  kStreamReset,             // the peer reset the stream or asked us to stop sending
  kHandshakeFailed,         // TLS refused the peer (certificate, ALPN, version)
};

const std::error_category& QuicCategory();
inline std::error_code make_error_code(QuicErrc e) {  // NOLINT(readability-identifier-naming): ADL hook
  return {static_cast<int>(e), QuicCategory()};
}

// An error of kind `e` with the given text.
Error QuicError(QuicErrc e, std::string text);

// How a connection close is described: "application error 0x0 (remote): reason".
Error CloseError(bool application, uint64_t code, bool remote, std::string_view reason);

}  // namespace ombrix::net

template <>
struct std::is_error_code_enum<ombrix::net::QuicErrc> : std::true_type {};
