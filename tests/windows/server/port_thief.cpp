// Tries to bind a UDP and a TCP socket to 127.0.0.1:<port> with SO_REUSEADDR, as another program on
// the machine could, while the server listens there. Prints one line per protocol: "udp: bound" or
// "udp: error <WSA code>" (the same for tcp).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>

namespace {

void Try(const char* name, int type, int protocol, unsigned short port) {
  SOCKET s = socket(AF_INET, type, protocol);
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    std::printf("%s: bound\n", name);
  } else {
    std::printf("%s: error %d\n", name, WSAGetLastError());
  }
  closesocket(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: port_thief <port>\n");
    return 2;
  }
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  Try("udp", SOCK_DGRAM, IPPROTO_UDP, port);
  Try("tcp", SOCK_STREAM, IPPROTO_TCP, port);
  WSACleanup();
  return 0;
}
