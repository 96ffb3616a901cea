/*
 * Builds the TLS trust store as GnuTLS certificate credentials, named by environment variables,
 * and keeps one per process. CertPoolSourceFromEnvironment reads the variables, NewCertPool loads
 * the system trust or the named file and folders into a fresh CertPool, and GetCertPool builds it
 * on the first call and returns the same pointer afterwards. Each Add method passes GnuTLS's
 * result to Count, which drops negative error codes, so Size counts only certificates actually
 * loaded.
 */
#include "tls/cert_pool.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace ombrix::tls {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool ParseBoolEnv(std::string_view value) {
  return value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
         value == "True";
}

CertPoolSource CertPoolSourceFromEnvironment() {
  CertPoolSource s;
  s.disable_system_ca = ParseBoolEnv(Env("DISABLE_SYSTEM_CA"));
#ifndef _WIN32
  // On Windows the roots are the system's ROOT store; these variables belong to Unix conventions.
  s.cert_file = Env("SSL_CERT_FILE");
  s.cert_dir = Env("SSL_CERT_DIR");
#endif
  return s;
}

CertPool::CertPool() {
  // Allocation failure is thrown as `bad_alloc`. The destructor frees `cred_` without a check,
  // which relies on this constructor having succeeded.
  if (gnutls_certificate_allocate_credentials(&cred_) < 0) throw std::bad_alloc();
}

CertPool::~CertPool() {
  gnutls_certificate_free_credentials(cred_);
}

void CertPool::Count(int loaded) {
  if (loaded > 0) size_ += static_cast<size_t>(loaded);
}

int CertPool::AddFile(const std::string& path) {
  const int n = gnutls_certificate_set_x509_trust_file(cred_, path.c_str(), GNUTLS_X509_FMT_PEM);
  Count(n);
  return n;
}

int CertPool::AddDir(const std::string& path) {
  const int n = gnutls_certificate_set_x509_trust_dir(cred_, path.c_str(), GNUTLS_X509_FMT_PEM);
  Count(n);
  return n;
}

int CertPool::AddSystemTrust() {
  const int n = gnutls_certificate_set_x509_system_trust(cred_);
  Count(n);
  return n;
}

std::shared_ptr<const CertPool> NewCertPool(const CertPoolSource& source) {
  auto pool = std::make_shared<CertPool>();
  // DISABLE_SYSTEM_CA wins before either source is looked at.
  if (source.disable_system_ca) return pool;
  // The system trust is used only when neither variable is set; either one replaces it completely.
  if (source.cert_file.empty() && source.cert_dir.empty()) {
    pool->AddSystemTrust();
    return pool;
  }
  if (!source.cert_file.empty()) pool->AddFile(source.cert_file);
  size_t start = 0;
  // The loop splits on colons and skips empty pieces. For "/a::/b" it adds "/a", skips the empty
  // piece at offset 3, adds "/b", then stops with start 7 past size 6. An empty cert_dir runs once
  // and adds nothing.
  while (start <= source.cert_dir.size()) {
    size_t end = source.cert_dir.find(':', start);
    if (end == std::string::npos) end = source.cert_dir.size();
    if (end > start) pool->AddDir(source.cert_dir.substr(start, end - start));
    start = end + 1;
  }
  return pool;
}

std::shared_ptr<const CertPool> GetCertPool() {
  static std::mutex mu;
  static std::shared_ptr<const CertPool> pool;
  // The mutex lets concurrent first calls build only one pool.
  std::lock_guard lk(mu);
  if (!pool) pool = NewCertPool(CertPoolSourceFromEnvironment());
  return pool;
}

}  // namespace ombrix::tls
