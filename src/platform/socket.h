// Socket settings whose system calls differ between Windows and elsewhere, on a socket's native
// handle (what asio's native_handle() returns).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// One datagram slot of a batched receive: the caller's buffers for the payload and the sender's
// address (a sockaddr), and what the receive put there.
struct DatagramSlot {
  char* data = nullptr;
  size_t capacity = 0;
  void* addr = nullptr;
  size_t addr_capacity = 0;
  size_t size = 0;       // payload bytes received (a longer datagram is cut short)
  size_t addr_size = 0;  // bytes of the sender's address
};

// Fills as many slots as there are datagrams waiting, without waiting for any, in one system call
// (recvmmsg). Returns how many it filled; 0 with `ec` set on failure: EAGAIN
// (std::errc::resource_unavailable_try_again) when none is waiting, std::errc::not_supported where
// the system has no such call (receive one at a time there).
size_t ReceiveDatagrams(NativeSocket s, std::span<DatagramSlot> slots, std::error_code& ec);

// One datagram of a batched send and where it goes (a sockaddr).
struct OutgoingDatagram {
  const char* data = nullptr;
  size_t size = 0;
  const void* addr = nullptr;
  size_t addr_size = 0;
};

// Sends the datagrams in order, as many as the socket takes without waiting, in one system call
// (sendmmsg). Returns how many were sent; 0 with `ec` set when the first one failed (EAGAIN when the
// socket has no room; std::errc::not_supported where the system has no such call).
size_t SendDatagrams(NativeSocket s, std::span<const OutgoingDatagram> datagrams, std::error_code& ec);
void CloseSocket(NativeSocket s);

// How far a connected TCP socket's peer has caught up with what we sent: the bytes it has
// acknowledged so far, those written that it has not acknowledged yet (sent or still queued), and
// the connection's smoothed round-trip time. Nothing where the system cannot tell.
struct TcpSendProgress {
  uint64_t acknowledged = 0;
  size_t unacknowledged = 0;
  std::chrono::microseconds rtt{0};
};
std::optional<TcpSendProgress> GetTcpSendProgress(NativeSocket s);

}  // namespace ombrix::platform
