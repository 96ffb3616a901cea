// DNSSEC peers for integration tests, on 127.0.0.1 at free ports, started by the test and stopped
// by PID when the fixture goes:
//   knotd   serves two zones that it signs itself when it loads them (one ECDSA P-256 key each):
//             sec.test.    www A 192.0.2.80 (TTL 300), short A 192.0.2.81 (TTL 2), txt TXT "signed"
//             bogus.test.  the same records
//   unbound validates both against trust anchors written here: sec.test.'s own key, so that its
//           answers carry a real AD; for bogus.test. a key that never signed it, so every answer
//           below it fails validation: SERVFAIL with checking on, the data when the query has CD.
// Nothing is ever asked outside these two zones: unbound answers every other name from an empty
// local root.
// Make it on a thread that outlives it (the test's own, or SetUpTestSuite): see Daemon.
#pragma once

#include <cstdint>
#include <string>

#include "support/daemon.h"

namespace ombrix::testing {

class SignedZones {
 public:
  // Throws std::runtime_error (with the servers' own output) when they cannot be started.
  SignedZones();
  ~SignedZones();
  SignedZones(const SignedZones&) = delete;
  SignedZones& operator=(const SignedZones&) = delete;

  uint16_t KnotPort() const { return knot_port_; }
  uint16_t ValidatorPort() const { return unbound_port_; }
  std::string ValidatorAddr() const { return "127.0.0.1:" + std::to_string(unbound_port_); }
  // sec.test.'s key as its DNSKEY record's data ("257 3 13 <base64>").
  const std::string& SecKey() const { return sec_key_; }
  // A file that gives delv sec.test.'s key as its trust anchor.
  std::string DelvAnchorFile() const { return dir_ + "/delv-anchors.conf"; }

 private:
  void StartKnot();
  void StartUnbound();

  std::string dir_;
  uint16_t knot_port_ = 0, unbound_port_ = 0;
  std::string sec_key_;
  Daemon knot_, unbound_;
};

}  // namespace ombrix::testing
