// The process-wide trust store: the operating system's trusted roots, loaded once and shared by
// every TLS session of the process. There is no built-in bundle.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <gnutls/gnutls.h>

namespace ombrix::tls {

// Where the roots come from. Off Windows, SSL_CERT_FILE and SSL_CERT_DIR (a colon-separated list of
// folders) name the store in place of GnuTLS's system trust, as OpenSSL and Go programs read them;
// DISABLE_SYSTEM_CA empties the store whatever names it.
struct CertPoolSource {
  bool disable_system_ca = false;
  std::string cert_file;
  std::string cert_dir;
};

// The boolean spellings of DISABLE_SYSTEM_CA: "1", "t", "T", "TRUE", "true", "True" are true,
// everything else (absence included) false.
bool ParseBoolEnv(std::string_view value);

// The source as the environment names it now.
CertPoolSource CertPoolSourceFromEnvironment();

// Trusted roots, held as GnuTLS certificate credentials so that any number of sessions can use them
// at once; they never change after construction.
class CertPool {
 public:
  CertPool();  // empty
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // The number of root certificates loaded.
  size_t Size() const { return size_; }
  gnutls_certificate_credentials_t Credentials() const { return cred_; }

  // Adds the roots of a PEM file or of every PEM file in a folder; returns how many were added.
  int AddFile(const std::string& path);
  int AddDir(const std::string& path);
  int AddSystemTrust();

 private:
  void Count(int loaded);

  gnutls_certificate_credentials_t cred_ = nullptr;
  size_t size_ = 0;
};

// A new store from `source`; a source that cannot be read gives an empty store.
std::shared_ptr<const CertPool> NewCertPool(const CertPoolSource& source);

// The store of the process, built from the environment on the first call; later calls return the
// same store. Thread-safe.
std::shared_ptr<const CertPool> GetCertPool();

}  // namespace ombrix::tls
