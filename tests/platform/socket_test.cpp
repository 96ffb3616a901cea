// The socket settings of the listeners, on this system.
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

namespace ombrix::platform {
namespace {

int IntOption(int fd, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, name, &value, &len), 0);
  return value;
}

TEST(Socket, ListenerSettingsHere) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Windows-only settings change nothing here and do not fail.
  EXPECT_FALSE(ExclusiveAddressUse(fd));
  EXPECT_FALSE(IgnoreUdpConnReset(fd));
  EXPECT_EQ(IntOption(fd, SO_REUSEADDR), 0);
  EXPECT_FALSE(ReuseAddress(fd));
  EXPECT_EQ(IntOption(fd, SO_REUSEADDR), 1);
  EXPECT_FALSE(ReusePort(fd));
  EXPECT_EQ(IntOption(fd, SO_REUSEPORT), 1);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto dup = DuplicateSocket(fd);
  ASSERT_TRUE(dup.ok());
  EXPECT_NE(*dup, fd);
  sockaddr_in a{}, b{};
  socklen_t la = sizeof a, lb = sizeof b;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la);
  ::getsockname(*dup, reinterpret_cast<sockaddr*>(&b), &lb);
  EXPECT_EQ(a.sin_port, b.sin_port);
  CloseSocket(*dup);
  CloseSocket(fd);
}

// A bound loopback UDP socket and its address.
struct Bound {
  int fd = -1;
  sockaddr_in addr{};
  Bound() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  }
  ~Bound() { CloseSocket(fd); }
};

// A batch goes out in order to each datagram's own address and comes in with each sender's
// address; a datagram longer than its slot is cut short; an empty socket says so without waiting.
TEST(Socket, DatagramsInBatches) {
  Bound a, b, server;
  const std::array<std::string, 3> payloads{"one", "second datagram", "3"};
  std::array<OutgoingDatagram, 3> out{};
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = {payloads[i].data(), payloads[i].size(), &server.addr, sizeof server.addr};
  std::error_code ec;
  EXPECT_EQ(SendDatagrams(a.fd, std::span<const OutgoingDatagram>(out.data(), 2), ec), 2u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(SendDatagrams(b.fd, std::span<const OutgoingDatagram>(out.data() + 2, 1), ec), 1u);

  std::array<std::array<char, 8>, 4> bufs{};
  std::array<sockaddr_in, 4> from{};
  std::array<DatagramSlot, 4> slots{};
  for (size_t i = 0; i < slots.size(); ++i)
    slots[i] = {bufs[i].data(), bufs[i].size(), &from[i], sizeof from[i]};
  ASSERT_EQ(ReceiveDatagrams(server.fd, slots, ec), 3u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(slots[0].data, slots[0].size), "one");
  EXPECT_EQ(std::string(slots[1].data, slots[1].size), "second d");  // cut to the slot
  EXPECT_EQ(std::string(slots[2].data, slots[2].size), "3");
  EXPECT_EQ(slots[0].addr_size, sizeof(sockaddr_in));
  EXPECT_EQ(from[0].sin_port, a.addr.sin_port);
  EXPECT_EQ(from[1].sin_port, a.addr.sin_port);
  EXPECT_EQ(from[2].sin_port, b.addr.sin_port);

  EXPECT_EQ(ReceiveDatagrams(server.fd, slots, ec), 0u);
  EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
}

}  // namespace
}  // namespace ombrix::platform
