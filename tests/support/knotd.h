// A real authoritative server for integration tests: knotd serving a generated zone "test." on
// 127.0.0.1 at a free port, started by the test and stopped (by its PID) when the fixture goes.
// knotd is also killed when the thread that made the fixture ends, so make it on a thread that
// outlives it (the test's own thread, or SetUpTestSuite).
//
// The zone (all names below "test."):
//   a.test.        A 192.0.2.1, AAAA 2001:db8::1            TTL 3600
//   short.test.    A 192.0.2.2, AAAA 2001:db8::2            TTL 1
//   zero.test.     A 192.0.2.3                              TTL 0
//   cname.test.    CNAME cname2.test. -> CNAME a.test.      (a two-step chain ending at a.test.)
//   big.test.      60 A records 10.0.0.1 .. 10.0.0.60       (over 512 bytes: truncated over UDP)
//   bigtxt.test.   30 TXT records of 40 characters each     (over 512 bytes as well)
//   mx.test.       MX 10 mail.test.;  mail.test. A 192.0.2.25
//   txt.test.      TXT "hello world"
//   _sip._udp.test. SRV 10 5 5060 sip.test.;  sip.test. A 192.0.2.50
//   https.test.    HTTPS 1 . alpn=h2,h3 ipv4hint=192.0.2.1 ipv6hint=2001:db8::1
//   ech.test.      HTTPS 1 . alpn=h2 ech=<an ECHConfigList, version 0xfe0d, public_name "public.test">
// Any other name below "test." is NXDOMAIN (for example nx.test.).
#pragma once

#include <cstdint>
#include <string>

#include "support/daemon.h"

namespace ombrix::testing {

class Knotd {
 public:
  // Starts knotd and waits until it answers a query over UDP. Throws std::runtime_error (with
  // knotd's own output) when it cannot be started. `extra_records` are zone-file lines appended to
  // the zone above (relative names are below "test.").
  explicit Knotd(const std::string& extra_records = {});
  ~Knotd();
  Knotd(const Knotd&) = delete;
  Knotd& operator=(const Knotd&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  static constexpr const char* kZone = "test.";
  // The number of A records of big.test.
  static constexpr int kBigCount = 60;

 private:
  bool StartOnce();
  void Stop();

  std::string dir_;
  uint16_t port_ = 0;
  Daemon daemon_;
  std::string last_output_;
};

}  // namespace ombrix::testing
