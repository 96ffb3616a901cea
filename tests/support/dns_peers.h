// Real, independent DNS servers from Debian as encrypted upstreams for integration tests and
// benchmarks, each on 127.0.0.1 at free ports with a certificate from the test CA, started by the
// test and stopped by PID when the fixture goes. None of them sends anything off loopback:
//   Unbound  answers from local data only (local-zone "." static); DoT, and DoH over HTTP/2 only.
//   Dnsdist  forwards to a backend (the knotd fixture); DoT, and DoH over HTTP/1.1 and HTTP/2 by
//            ALPN; security polling off.
//   Kresd    (Knot Resolver) stub-forwards everything to a backend; DoT and DoH over HTTP/2; the
//            modules that would reach the internet (priming, trust-anchor upkeep, time checks)
//            unloaded.
// Make them on a thread that outlives them (the test's own, or SetUpTestSuite): see Daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/test_ca.h"

namespace ombrix::testing {

class DnsPeer {
 public:
  virtual ~DnsPeer();
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  uint16_t DnsPort() const { return dns_port_; }  // plain UDP and TCP
  uint16_t TlsPort() const { return tls_port_; }
  uint16_t HttpsPort() const { return https_port_; }
  std::string DnsAddr() const { return "127.0.0.1:" + std::to_string(dns_port_); }
  std::string TlsAddr() const { return "127.0.0.1:" + std::to_string(tls_port_); }
  std::string HttpsUrl(const std::string& path = "/dns-query") const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
  }
  pid_t Pid() const { return daemon_.Pid(); }
  const std::string& Dir() const { return dir_; }

 protected:
  DnsPeer(std::string name, CertFiles cert);
  // Writes the configuration for the ports chosen and returns the command line; tried on new free
  // ports until the server answers on all three.
  void Start(const std::function<std::vector<std::string>()>& configure);

  std::string name_;
  std::string dir_;
  CertFiles cert_;
  uint16_t dns_port_ = 0, tls_port_ = 0, https_port_ = 0;
  Daemon daemon_;
};

class Unbound final : public DnsPeer {
 public:
  struct Options {
    // local-data lines ("a.test. 60 IN A 192.0.2.1"); a.test. A 192.0.2.1 is always there.
    std::vector<std::string> local_data;
    // How long an idle TCP or TLS connection is kept (unbound's default is 30 s).
    int tcp_idle_timeout_ms = 30000;
    CertFiles cert;  // default: the test CA's localhost certificate
    int threads = 1;
  };
  Unbound() : Unbound(Options{}) {}
  explicit Unbound(Options opts);

 private:
  Options opts_;
};

class Dnsdist final : public DnsPeer {
 public:
  struct Options {
    int tcp_recv_timeout_s = 2;  // dnsdist closes a DoT connection idle this long (its default)
    CertFiles cert;
  };
  explicit Dnsdist(const std::string& backend) : Dnsdist(backend, Options{}) {}
  Dnsdist(const std::string& backend, Options opts);
};

class Kresd final : public DnsPeer {
 public:
  explicit Kresd(const std::string& backend, CertFiles cert = {});
};

}  // namespace ombrix::testing
