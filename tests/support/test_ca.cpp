#include "support/test_ca.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace ombrix::testing {

namespace {

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + cmd);
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error(cmd + ": " + out);
  return out;
}

}  // namespace

TestCa::TestCa() {
  char tmpl[] = "/tmp/ombrix-ca-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::ofstream(dir_ + "/ca.tmpl") << "cn = \"ombrix test CA\"\nca\ncert_signing_key\nexpiration_days = 30\n";
  Run("certtool --generate-privkey --key-type=ecdsa --outfile " + dir_ + "/ca.key");
  Run("certtool --generate-self-signed --load-privkey " + dir_ + "/ca.key --template " + dir_ +
      "/ca.tmpl --outfile " + dir_ + "/ca.pem");
  MakeCert("server",
           "cn = \"dns.example\"\ndns_name = \"dns.example\"\ndns_name = \"localhost\"\nip_address = \"127.0.0.1\"\n");
  MakeCert("other", "cn = \"other.example\"\ndns_name = \"other.example\"\n");

  gnutls_certificate_credentials_t c = nullptr;
  gnutls_certificate_allocate_credentials(&c);
  if (gnutls_certificate_set_x509_trust_file(c, CaFile().c_str(), GNUTLS_X509_FMT_PEM) <= 0) {
    gnutls_certificate_free_credentials(c);
    throw std::runtime_error("cannot load " + CaFile());
  }
  cred_.reset(c, gnutls_certificate_free_credentials);
}

void TestCa::MakeCert(const std::string& stem, const std::string& template_text) {
  const std::string base = dir_ + "/" + stem;
  std::ofstream(base + ".tmpl") << template_text << "tls_www_server\nsigning_key\nexpiration_days = 30\n";
  Run("certtool --generate-privkey --key-type=ecdsa --outfile " + base + ".key");
  Run("certtool --generate-certificate --load-privkey " + base + ".key --load-ca-certificate " + dir_ +
      "/ca.pem --load-ca-privkey " + dir_ + "/ca.key --template " + base + ".tmpl --outfile " + base + ".crt");
  std::ofstream chain(base + ".pem");
  chain << std::ifstream(base + ".crt").rdbuf() << std::ifstream(dir_ + "/ca.pem").rdbuf();
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::function<Error(gnutls_session_t)> TestCa::Trust(const std::string& name) const {
  return [cred = cred_, name](gnutls_session_t s) -> Error {
    if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get()); rv != 0) {
      return Error::New(gnutls_strerror(rv));
    }
    gnutls_session_set_verify_cert(s, name.empty() ? nullptr : name.c_str(), 0);
    return {};
  };
}

}  // namespace ombrix::testing
