/*
 * Applies per-platform socket options and batched datagram I/O to a native handle, choosing at
 * compile time between Windows calls, POSIX calls and Linux-only ones. Option setters go through
 * SetOption, which turns a failed setsockopt into a std::error_code in the system category, while
 * options with no meaning on a platform return an empty error. The batched receive and send build
 * one mmsghdr per entry that points straight at the caller's buffers, so those buffers must stay
 * valid for the call.
 */
#include "platform/socket.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>
#include <mswsock.h>
#else
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#endif

namespace ombrix::platform {

namespace {

#if defined(_WIN32)
std::error_code LastSocketError() {
  // The same category as asio's own errors, whose messages are the system's.
  return {::WSAGetLastError(), std::system_category()};
}

std::error_code SetOption(NativeSocket s, int level, int name, int value) {
  // Windows declares the option value as const char*, hence the cast; `value` is a local int, so
  // sizeof value is the byte count read.
  if (::setsockopt(static_cast<SOCKET>(s), level, name, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0)
    return LastSocketError();
  return {};
}
#else
std::error_code SetOption(NativeSocket s, int level, int name, int value) {
  // errno is read straight after the failing call, before anything else can overwrite it.
  if (::setsockopt(s, level, name, &value, sizeof value) != 0) return {errno, std::system_category()};
  return {};
}
#endif

}  // namespace

std::error_code ExclusiveAddressUse([[maybe_unused]] NativeSocket s) {
#if defined(_WIN32)
  return SetOption(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
  return {};
#endif
}

std::error_code ReuseAddress([[maybe_unused]] NativeSocket s) {
#if defined(_WIN32)
  return {};
#else
  return SetOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
}

std::error_code ReusePort([[maybe_unused]] NativeSocket s) {
#if defined(SO_REUSEPORT)
  return SetOption(s, SOL_SOCKET, SO_REUSEPORT, 1);
#else
  // Reports the lack instead of succeeding silently, so a caller that needs a shared port can tell
  // it got none.
  return std::make_error_code(std::errc::not_supported);
#endif
}

std::error_code IgnoreUdpConnReset([[maybe_unused]] NativeSocket s) {
#if defined(_WIN32)
  BOOL report = FALSE;
  DWORD returned = 0;
  // The input buffer holds FALSE, which turns the report off; no output buffer is given, so
  // `returned` stays unused.
  if (::WSAIoctl(static_cast<SOCKET>(s), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
                 nullptr, nullptr) != 0)
    return LastSocketError();
#endif
  return {};
}

Result<NativeSocket> DuplicateSocket([[maybe_unused]] NativeSocket s) {
#if defined(_WIN32)
  return Error::FromCode(std::make_error_code(std::errc::not_supported));
#else
  // The new descriptor refers to the same open socket, so options and bound address are shared;
  // the caller owns `fd` and must close it separately.
  const int fd = ::dup(s);
  if (fd < 0) return Error::FromCode(std::error_code(errno, std::system_category()));
  return fd;
#endif
}

std::optional<TcpSendProgress> GetTcpSendProgress([[maybe_unused]] NativeSocket s) {
#if defined(__linux__)
  // SIOCOUTQ counts what is queued and what is in flight alike: zero once the peer has
  // acknowledged every byte written.
  int queued = 0;
  // A negative count is rejected because it is cast to size_t below.
  if (::ioctl(s, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  struct tcp_info info {};
  socklen_t len = sizeof info;
  // `info` is zeroed, so a kernel that fills a shorter tcp_info would leave tcpi_bytes_acked at 0;
  // the length check refuses that instead of reporting nothing acknowledged.
  if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  TcpSendProgress p;
  p.acknowledged = info.tcpi_bytes_acked;
  p.unacknowledged = static_cast<size_t>(queued);
  p.rtt = std::chrono::microseconds(info.tcpi_rtt);
  return p;
#elif defined(_WIN32) && defined(SIO_TCP_INFO) && defined(NTDDI_WIN10_RS2) && NTDDI_VERSION >= NTDDI_WIN10_RS2
  // Version 0 selects the TCP_INFO_v0 layout that `info` has.
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (::WSAIoctl(static_cast<SOCKET>(s), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got,
                 nullptr, nullptr) != 0) {
    return std::nullopt;
  }
  TcpSendProgress p;
  // For example 10000 bytes out with 1500 in flight gives 8500 acknowledged.
  p.acknowledged = info.BytesOut - info.BytesInFlight;
  p.unacknowledged = info.BytesInFlight;
  p.rtt = std::chrono::microseconds(info.RttUs);
  return p;
#else
  return std::nullopt;
#endif
}

void CloseSocket(NativeSocket s) {
#if defined(_WIN32)
  ::closesocket(static_cast<SOCKET>(s));
#else
  ::close(s);
#endif
}

size_t ReceiveDatagrams([[maybe_unused]] NativeSocket s, [[maybe_unused]] std::span<DatagramSlot> slots,
                        std::error_code& ec) {
  ec.clear();
#if defined(__linux__)
  // Caps the stack arrays: slots past the 64th are left untouched, and the caller calls again for
  // them.
  constexpr size_t kMaxBatch = 64;
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iovs{};
  const size_t n = std::min(slots.size(), kMaxBatch);
  for (size_t i = 0; i < n; ++i) {
    iovs[i] = iovec{slots[i].data, slots[i].capacity};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = slots[i].addr;
    // On input the address capacity; the call overwrites it with the sender's actual address
    // length, read back below.
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots[i].addr_capacity);
  }
  int got;
  do {
    // MSG_DONTWAIT makes this call non-blocking whatever the socket's own mode; a signal
    // interruption is retried.
    got = ::recvmmsg(s, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // EWOULDBLOCK is folded into EAGAIN so callers test a single value.
    ec = std::error_code(errno == EWOULDBLOCK ? EAGAIN : errno, std::system_category());
    return 0;
  }
  for (int i = 0; i < got; ++i) {
    // Only the first `got` slots are updated; the others keep their earlier size fields.
    slots[i].size = msgs[i].msg_len;
    slots[i].addr_size = msgs[i].msg_hdr.msg_namelen;
  }
  return static_cast<size_t>(got);
#else
  ec = std::make_error_code(std::errc::not_supported);
  return 0;
#endif
}

size_t SendDatagrams([[maybe_unused]] NativeSocket s,
                     [[maybe_unused]] std::span<const OutgoingDatagram> datagrams, std::error_code& ec) {
  ec.clear();
#if defined(__linux__)
  constexpr size_t kMaxBatch = 64;
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iovs{};
  const size_t n = std::min(datagrams.size(), kMaxBatch);
  for (size_t i = 0; i < n; ++i) {
    // iovec has no const form; the buffer is only read by the send.
    iovs[i] = iovec{const_cast<char*>(datagrams[i].data), datagrams[i].size};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<void*>(datagrams[i].addr);
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(datagrams[i].addr_size);
  }
  int sent;
  do {
    sent = ::sendmmsg(s, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    ec = std::error_code(errno == EWOULDBLOCK ? EAGAIN : errno, std::system_category());
    return 0;
  }
  // May be fewer than `n`; the caller resends from datagrams[sent] on.
  return static_cast<size_t>(sent);
#else
  ec = std::make_error_code(std::errc::not_supported);
  return 0;
#endif
}

}  // namespace ombrix::platform
