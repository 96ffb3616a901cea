// Socket settings whose system calls differ between Windows and elsewhere, on a socket's native
// handle (what asio's native_handle() returns).
#pragma once

#include <cstdint>
#include <system_error>

#include "common/result.h"

namespace ombrix::platform {

#if defined(_WIN32)
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Before bind. On Windows SO_EXCLUSIVEADDRUSE: there another program could otherwise bind the same
// address with SO_REUSEADDR and take part of the listener's traffic. Elsewhere nothing: a bound port
// is already refused to others unless both sockets ask to share it.
std::error_code ExclusiveAddressUse(NativeSocket s);

// SO_REUSEADDR: a restarted server binds again at once, despite connections left in TIME_WAIT. On
// Windows the option means that others may bind the same address, so nothing is set there
// (ExclusiveAddressUse is what the listeners use).
std::error_code ReuseAddress(NativeSocket s);

// SO_REUSEPORT before bind, where the system has it; std::errc::not_supported elsewhere.
std::error_code ReusePort(NativeSocket s);

// Windows reports an ICMP port-unreachable that an earlier send caused as WSAECONNRESET on the next
// receive of a UDP socket, so one client that went away could disturb a listener; this turns the
// report off (SIO_UDP_CONNRESET). Elsewhere nothing: unconnected sockets get no such report.
std::error_code IgnoreUdpConnReset(NativeSocket s);

// A second handle on the same socket, for another thread's event loop; std::errc::not_supported on
// Windows.
Result<NativeSocket> DuplicateSocket(NativeSocket s);
void CloseSocket(NativeSocket s);

}  // namespace ombrix::platform
