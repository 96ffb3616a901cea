/*
 * Creates one CA per process on first use: a temporary folder, an ECDSA key, and a self-signed
 * certificate built from a template. The process's certificate environment is then pointed at that
 * certificate. Issue and SelfSigned share Make, which holds a mutex and returns earlier files for
 * the same names, addresses and kind. Otherwise Make writes a template, generates a key, and signs
 * the certificate either with the CA's key or with its own. Any certtool failure throws with the
 * tool's output.
 */
#include "support/test_ca.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/daemon.h"

namespace ombrix::testing {

namespace {

std::string Key(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips, bool self) {
  std::string k = self ? "self:" : "ca:";
  for (const auto& n : dns_names) k += n + ",";
  k += "|";
  for (const auto& ip : ips) k += ip + ",";
  return k;
}

void Certtool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/certtool"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (RunProgram(argv, &out) != 0) throw std::runtime_error("certtool failed: " + out);
}

}  // namespace

// A function-local static is built once, thread-safely, on the first call and destroyed at exit;
// its destructor then removes the folder.
TestCa& TestCa::Get() {
  static TestCa ca;
  return ca;
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

TestCa::TestCa() : dir_(MakeTempDir("ombrix-ca")) {
  ca_key_ = dir_ + "/ca.key";
  ca_cert_ = dir_ + "/ca.pem";
  WriteFile(dir_ + "/ca.tmpl",
            "cn = \"ombrix-dns test CA\"\nca\ncert_signing_key\ncrl_signing_key\nexpiration_days = 30\n");
  Certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", ca_key_});
  Certtool({"--generate-self-signed", "--load-privkey", ca_key_, "--template", dir_ + "/ca.tmpl", "--outfile",
            ca_cert_});
  ::setenv("SSL_CERT_FILE", ca_cert_.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  ::unsetenv("DISABLE_SYSTEM_CA");
}

CertFiles TestCa::Issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  return Make(dns_names, ips, false);
}

CertFiles TestCa::SelfSigned(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  return Make(dns_names, ips, true);
}

CertFiles TestCa::Make(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips,
                       bool self_signed) {
  std::lock_guard lk(mu_);
  const std::string key = Key(dns_names, ips, self_signed);
  for (const auto& [k, files] : made_) {
    if (k == key) return files;
  }
  // serial_ numbers both the files and the certificates. The first one is srv1.pem with serial 101
  // in its template, the next srv2 with serial 102.
  const std::string base = dir_ + "/srv" + std::to_string(++serial_);
  // Without DNS names, the common name falls back to "server".
  std::string tmpl = "cn = \"" + (dns_names.empty() ? std::string("server") : dns_names[0]) + "\"\n";
  for (const auto& n : dns_names) tmpl += "dns_name = \"" + n + "\"\n";
  for (const auto& ip : ips) tmpl += "ip_address = \"" + ip + "\"\n";
  tmpl += "tls_www_server\nsigning_key\nencryption_key\nexpiration_days = 30\n";
  tmpl += "serial = " + std::to_string(serial_ + 100) + "\n";
  WriteFile(base + ".tmpl", tmpl);
  CertFiles files{base + ".pem", base + ".key"};
  Certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", files.key});
  if (self_signed) {
    Certtool({"--generate-self-signed", "--load-privkey", files.key, "--template", base + ".tmpl",
              "--outfile", files.cert});
  } else {
    Certtool({"--generate-certificate", "--load-privkey", files.key, "--load-ca-certificate", ca_cert_,
              "--load-ca-privkey", ca_key_, "--template", base + ".tmpl", "--outfile", files.cert});
  }
  // Recorded only after certtool succeeded, so a failed attempt is retried on the next call rather
  // than cached.
  made_.emplace_back(key, files);
  return files;
}

}  // namespace ombrix::testing
