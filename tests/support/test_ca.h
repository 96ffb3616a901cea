// A throwaway certificate authority for one test program, made with certtool: a CA and a server
// certificate for "dns.example", "localhost" and 127.0.0.1, signed by it. Files live in a temporary
// folder removed with the object.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gnutls/gnutls.h>

#include "common/error.h"

namespace ombrix::testing {

class TestCa {
 public:
  // Throws std::runtime_error (with certtool's output) when a certificate cannot be made.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string CaFile() const { return dir_ + "/ca.pem"; }
  std::string CertFile() const { return dir_ + "/server.pem"; }  // leaf, then the CA
  std::string KeyFile() const { return dir_ + "/server.key"; }
  // A second server certificate, for "other.example" only, from the same CA.
  std::string OtherCertFile() const { return dir_ + "/other.pem"; }
  std::string OtherKeyFile() const { return dir_ + "/other.key"; }

  // Sets up a client session that trusts this CA alone and checks the certificate against
  // `name` (an empty name checks the chain only).
  std::function<Error(gnutls_session_t)> Trust(const std::string& name) const;

 private:
  void MakeCert(const std::string& stem, const std::string& template_text);
  std::string dir_;
  std::shared_ptr<gnutls_certificate_credentials_st> cred_;
};

}  // namespace ombrix::testing
