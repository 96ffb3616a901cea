// The socket settings of the listeners, on this system.
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace ombrix::platform
