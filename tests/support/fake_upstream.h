// A scripted DNS upstream for behaviour a real server will not show: wrong IDs, delays, REFUSED,
// silence, a closed connection. It listens on 127.0.0.1 (UDP and TCP, same free port) on a thread
// of its own and asks a script, per query, what to send back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dnsmsg/message.h"

namespace ombrix::testing {

// One step of the upstream's response to a query; steps run in order.
struct FakeStep {
  enum Kind { kSend, kClose };
  Kind kind = kSend;
  std::chrono::milliseconds delay{0};  // waited before this step
  dnsmsg::Message msg;                 // sent for kSend unless `raw` is set
  std::string raw;                     // sent as is (a short or malformed reply)

  static FakeStep Send(dnsmsg::Message m, std::chrono::milliseconds delay = {}) {
    FakeStep s;
    s.msg = std::move(m);
    s.delay = delay;
    return s;
  }
  static FakeStep Raw(std::string bytes) {
    FakeStep s;
    s.raw = std::move(bytes);
    return s;
  }
  // On TCP closes the connection; on UDP does nothing.
  static FakeStep Close(std::chrono::milliseconds delay = {}) {
    FakeStep s;
    s.kind = kClose;
    s.delay = delay;
    return s;
  }
};

// Decides the steps for one query; an empty list is silence. Called on the upstream's own thread.
using FakeScript = std::function<std::vector<FakeStep>(const dnsmsg::Message& query, bool tcp)>;

class FakeUpstream {
 public:
  struct Options {
    bool udp = true;
    bool tcp = true;  // without TCP the port refuses connections
  };
  explicit FakeUpstream(FakeScript script) : FakeUpstream(std::move(script), Options{}) {}
  FakeUpstream(FakeScript script, Options opts);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  uint16_t Port() const;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }

  int UdpQueries() const;
  int TcpQueries() const;
  // TCP connections that the client closed (the upstream read end of stream or an error).
  int TcpClosed() const;
  // Waits until `pred` holds over the counters (udp, tcp, tcp closed) or `limit` passes.
  bool WaitUntil(const std::function<bool(int udp, int tcp, int tcp_closed)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Reply helpers.
  static dnsmsg::Message Reply(const dnsmsg::Message& q, uint16_t rcode = dnsmsg::kRcodeSuccess);
  // A NOERROR reply with one A record per address ("1.2.3.4"), TTL 60, owned by the question name.
  static dnsmsg::Message ReplyA(const dnsmsg::Message& q, const std::vector<std::string>& addrs);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ombrix::testing
