// The TLS settings of one encrypted upstream and the one step that completes them (trust store,
// certificate check against a fixed name), plus the GnuTLS client session they configure. Every
// encrypted transport (TLS over TCP, QUIC) makes its sessions here, so they all verify alike.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gnutls/gnutls.h>

#include "common/error.h"
#include "common/result.h"
#include "tls/cert_pool.h"

namespace ombrix::tls {

enum class TlsVersion { kDefault, kTls12, kTls13 };

// Saved session data for resumption, per upstream key, most recently stored kept. Thread-safe;
// shared by the connections of one client.
class SessionCache {
 public:
  explicit SessionCache(size_t capacity = 8) : capacity_(capacity) {}
  void Put(const std::string& key, std::string data);
  // Empty when nothing is stored for the key.
  std::string Get(const std::string& key) const;

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::pair<std::string, std::string>> entries_;  // most recent first
};

// A TLS client configuration. A client fills the first group, GetTlsConfig the second.
struct TlsConfig {
  // The name sent as SNI (never for an IP address, which SNI cannot carry) and, unless verify_name
  // is set, the name the certificate must carry.
  std::string server_name;
  // The library's own certificate check off. verify_name, when set, checks all the same.
  bool insecure_skip_verify = false;
  TlsVersion min_version = TlsVersion::kDefault;
  // ALPN, in order of preference; empty offers none.
  std::vector<std::string> next_protos;
  // Where sessions are saved for resumption; none disables resumption.
  std::shared_ptr<SessionCache> session_cache;

  std::shared_ptr<const CertPool> root_cas;
  // The name the certificate chain is verified against instead of server_name ("name-cert-verify").
  std::string verify_name;
};

struct Option {
  std::shared_ptr<TlsConfig> tls_config;
  std::string name_cert_verify;
};

// Completes the caller's configuration (the same object, or a new one when none was given): the
// process's trust store, and with `name_cert_verify` a check of the chain against that name that
// runs whatever insecure_skip_verify says. Certificate validity is judged by the system clock,
// GnuTLS's own time source. Never fails with the inputs of this program.
Result<std::shared_ptr<TlsConfig>> GetTlsConfig(Option option);

// An owned GnuTLS session.
class Session {
 public:
  Session() = default;
  explicit Session(gnutls_session_t s) : s_(s) {}
  ~Session() { Reset(); }
  Session(Session&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Session& operator=(Session&& o) noexcept {
    if (this != &o) {
      Reset();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  gnutls_session_t Get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  void Reset() {
    if (s_) gnutls_deinit(s_);
    s_ = nullptr;
  }

 private:
  gnutls_session_t s_ = nullptr;
};

struct SessionOptions {
  // Extra gnutls_init flags, e.g. GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA for QUIC.
  unsigned init_flags = 0;
  // A priority string in place of the one min_version selects (QUIC needs TLS 1.3 without the
  // middlebox compatibility mode).
  std::string priority;
  // The session cache key; saved session data under it is offered for resumption.
  std::string resume_key;
};

// A client session configured from `cfg`: credentials with the trust store, SNI, ALPN, the
// certificate check (against verify_name, else server_name, unless skipped) and the saved session
// for resumption. The caller adds the transport (push/pull functions, or QUIC's crypto helper).
Result<Session> NewClientSession(const TlsConfig& cfg, const SessionOptions& opts = {});

// Stores the session for resumption under `key` when the server made it resumable. TLS 1.3
// tickets arrive after the handshake: call this after the first record was read.
void SaveSession(gnutls_session_t s, const TlsConfig& cfg, const std::string& key);

// The error of a failed handshake: certificate failures spelled out ("tls: no peer certificates",
// "tls: failed to verify certificate: ..."), anything else as GnuTLS's text.
Error HandshakeError(gnutls_session_t s, int rc);

// The protocol the server selected by ALPN; empty when none.
std::string NegotiatedProtocol(gnutls_session_t s);

// GnuTLS errors as std::error_code values.
const std::error_category& TlsCategory();
inline std::error_code MakeTlsError(int rc) {
  return {rc, TlsCategory()};
}

}  // namespace ombrix::tls
