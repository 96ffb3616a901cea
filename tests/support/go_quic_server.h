// The independent DNS-over-QUIC and DNS-over-HTTPS (HTTP/3) server of the tests (Go's QUIC stack,
// built from tests/support/goquic into the build tree), started on 127.0.0.1 in front of a plain
// DNS upstream. Stopped by its PID; it also ends by itself when the test program dies (its
// standard input closes).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::testing {

class GoQuicServer {
 public:
  struct Options {
    std::string cert_file;
    std::string key_file;
    std::string upstream;   // host:port of the plain DNS server it forwards to
    uint16_t doq_port = 0;  // 0: any free port
    uint16_t h3_port = 0;
    int idle_timeout_ms = 30000;
    // Accept TCP on the HTTP/3 port and never answer, so that a QUIC handshake beats TLS there.
    bool stall_tcp = false;
  };
  // Throws std::runtime_error when the server does not come up.
  explicit GoQuicServer(Options opts);
  ~GoQuicServer();
  GoQuicServer(const GoQuicServer&) = delete;
  GoQuicServer& operator=(const GoQuicServer&) = delete;

  uint16_t DoqPort() const { return doq_port_; }
  uint16_t H3Port() const { return h3_port_; }
  // DNS over HTTPS over TLS (HTTP/1.1 and HTTP/2), with nothing on UDP at that port.
  uint16_t TlsPort() const { return tls_port_; }
  // Stops the process (all connection state is lost) and starts a new one on the same ports.
  void Restart();
  void Stop();

  // Connections whose handshake finished, by kind ("doq" or "h3"), and how many of them used
  // session resumption and 0-RTT.
  struct Counts {
    int doq = 0, h3 = 0, resumed = 0, zero_rtt = 0;
  };
  Counts Connections() const;
  // Waits until at least `n` connections of `kind` are counted (at most 5 s).
  bool WaitConnections(const std::string& kind, int n) const;

  // Where the build put the server program.
  static std::string Program();

 private:
  void Start();
  Options opts_;
  uint16_t doq_port_ = 0;
  uint16_t h3_port_ = 0;
  uint16_t tls_port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  Counts counts_;
  bool eof_ = false;
};

}  // namespace ombrix::testing
