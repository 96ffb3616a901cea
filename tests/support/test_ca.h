// A throwaway certificate authority made with certtool for the tests of the encrypted transports,
// and server certificates it issues. The process trusts it through SSL_CERT_FILE, as a user would
// trust a private CA; verification itself is never switched off.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace ombrix::testing {

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key
};

class TestCa {
 public:
  // The CA of this test program, made on the first call. It also points SSL_CERT_FILE at the CA's
  // certificate (and clears SSL_CERT_DIR and DISABLE_SYSTEM_CA): call it before the first TLS
  // client of the process is made, as the trust store is read only once.
  static TestCa& Get();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CaFile() const { return ca_cert_; }
  // A server certificate for the DNS names and IP addresses, issued by this CA (made once per set).
  CertFiles Issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips = {});
  // A self-signed certificate for the names that no CA vouches for.
  CertFiles SelfSigned(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips = {});
  // The usual one: "dns.test", "localhost" and 127.0.0.1.
  CertFiles Localhost() { return Issue({"dns.test", "localhost"}, {"127.0.0.1"}); }

 private:
  TestCa();
  CertFiles Make(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips,
                 bool self_signed);

  std::mutex mu_;
  std::string dir_;
  std::string ca_cert_;
  std::string ca_key_;
  int serial_ = 0;
  std::vector<std::pair<std::string, CertFiles>> made_;
};

}  // namespace ombrix::testing
