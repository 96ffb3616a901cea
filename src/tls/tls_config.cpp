/*
 * Turns a TlsConfig into a configured GnuTLS client session and handles what follows the
 * handshake: saving resumption data, spelling out failures and reading the ALPN choice.
 * GetTlsConfig supplies the trust store and verification name. NewClientSession applies priority,
 * credentials, SNI, the certificate check, ALPN and cached session data in that order. SaveSession
 * later stores data in the config's SessionCache under the same key that NewClientSession looks
 * up. GnuTLS return codes become `std::error_code` values through TlsCategory.
 */
#include "tls/tls_config.h"

#include <algorithm>
#include <cctype>

#include "common/netip.h"

namespace ombrix::tls {

namespace {

class TlsErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "gnutls"; }
  std::string message(int rc) const override { return gnutls_strerror(rc); }
};

bool IsIpLiteral(const std::string& host) {
  std::string zone;
  // The zone out-parameter lets a scoped IPv6 literal count as an address too, so it is never sent
  // as SNI.
  return netip::IpAddr::Parse(host, &zone).ok();
}

const char* Priority(TlsVersion v) {
  switch (v) {
    case TlsVersion::kDefault:
      return "NORMAL";
    case TlsVersion::kTls12:
      // "-VERS-ALL" removes every version before re-enabling the listed ones, so TLS 1.0 and 1.1
      // are never offered.
      return "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
    case TlsVersion::kTls13:
      return "NORMAL:-VERS-ALL:+VERS-TLS1.3";
  }
  // Reached only for a value outside the enum's three cases.
  return "NORMAL";
}

Error GnutlsError(std::string_view what, int rc) {
  return Error::FromCode(MakeTlsError(rc), std::string(what) + ": " + gnutls_strerror(rc));
}

// GnuTLS's status text as one error line: lower case first letter, no closing full stop.
std::string StatusText(unsigned status) {
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) {
    return "certificate verification failed";
  }
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

void SessionCache::Put(const std::string& key, std::string data) {
  std::lock_guard lk(mu_);
  // Removing an existing entry first keeps one entry per key. The new entry goes to the front, so
  // trimming from the back drops the least recently stored: with capacity 8, a ninth distinct key
  // evicts the oldest.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (it != entries_.end()) entries_.erase(it);
  entries_.emplace_front(key, std::move(data));
  while (entries_.size() > capacity_) entries_.pop_back();
}

std::string SessionCache::Get(const std::string& key) const {
  std::lock_guard lk(mu_);
  // Get does not reorder entries; only Put changes recency.
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

Result<std::shared_ptr<TlsConfig>> GetTlsConfig(Option option) {
  // The caller's object is completed in place and returned; root_cas is overwritten on every call.
  auto cfg = option.tls_config ? std::move(option.tls_config) : std::make_shared<TlsConfig>();
  cfg->root_cas = GetCertPool();
  cfg->verify_name = std::move(option.name_cert_verify);
  return cfg;
}

Result<Session> NewClientSession(const TlsConfig& cfg, const SessionOptions& opts) {
  unsigned flags = GNUTLS_CLIENT | GNUTLS_NONBLOCK | opts.init_flags;
  // Without a cache no tickets are asked for, since none could be saved.
  if (!cfg.session_cache) flags |= GNUTLS_NO_TICKETS;
  gnutls_session_t raw = nullptr;
  if (int rc = gnutls_init(&raw, flags); rc < 0) return GnutlsError("tls: init", rc);
  // From here the Session owns `raw`, so each early error return frees it.
  Session s(raw);

  const std::string priority = opts.priority.empty() ? Priority(cfg.min_version) : opts.priority;
  if (int rc = gnutls_priority_set_direct(raw, priority.c_str(), nullptr); rc < 0) {
    return GnutlsError("tls: priority", rc);
  }
  // A configuration that GetTlsConfig did not complete trusts nothing.
  static const CertPool kEmpty;
  // The empty pool is one static instance, shared by every session built without roots.
  const CertPool& roots = cfg.root_cas ? *cfg.root_cas : kEmpty;
  if (int rc = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, roots.Credentials()); rc < 0) {
    return GnutlsError("tls: credentials", rc);
  }
  if (!cfg.server_name.empty() && !IsIpLiteral(cfg.server_name)) {
    if (int rc = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, cfg.server_name.data(), cfg.server_name.size());
        rc < 0) {
      return GnutlsError("tls: server name", rc);
    }
  }
  // GnuTLS checks the chain during the handshake against the name given here, which need not be
  // the SNI name; an IP address is matched against the certificate's IP addresses.
  if (!cfg.verify_name.empty()) {
    // verify_name is checked even when insecure_skip_verify is set.
    gnutls_session_set_verify_cert(raw, cfg.verify_name.c_str(), 0);
  } else if (!cfg.insecure_skip_verify) {
    // A null name makes GnuTLS verify the chain without matching any host name.
    gnutls_session_set_verify_cert(raw, cfg.server_name.empty() ? nullptr : cfg.server_name.c_str(), 0);
  }
  if (!cfg.next_protos.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : cfg.next_protos) {
      protos.push_back(
          {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    }
    if (int rc = gnutls_alpn_set_protocols(raw, protos.data(), static_cast<unsigned>(protos.size()), 0);
        rc < 0) {
      return GnutlsError("tls: alpn", rc);
    }
  }
  if (cfg.session_cache && !opts.resume_key.empty()) {
    const std::string data = cfg.session_cache->Get(opts.resume_key);
    // Stale or foreign data only costs the resumption: the handshake then runs in full.
    if (!data.empty()) gnutls_session_set_data(raw, data.data(), data.size());
  }
  return s;
}

void SaveSession(gnutls_session_t s, const TlsConfig& cfg, const std::string& key) {
  if (!cfg.session_cache || key.empty()) return;
  // A fresh TLS 1.3 session without a ticket is skipped, so a useless entry never displaces a
  // resumable one.
  if (gnutls_session_is_resumed(s) == 0 && !(gnutls_session_get_flags(s) & GNUTLS_SFLAGS_SESSION_TICKET) &&
      gnutls_protocol_get_version(s) == GNUTLS_TLS1_3) {
    return;  // TLS 1.3 without a ticket cannot be resumed
  }
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(s, &data) < 0) return;
  // Empty data is never stored, which keeps SessionCache::Get's empty result meaning "nothing
  // stored".
  if (data.size > 0)
    cfg.session_cache->Put(key, std::string(reinterpret_cast<const char*>(data.data), data.size));
  gnutls_free(data.data);
}

Error HandshakeError(gnutls_session_t s, int rc) {
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR || rc == GNUTLS_E_NO_CERTIFICATE_FOUND ||
      rc == GNUTLS_E_CERTIFICATE_ERROR) {
    unsigned count = 0;
    // Without peer certificates, any of the three certificate codes reports "no peer
    // certificates". Other codes fall through to GnuTLS's generic text.
    if (gnutls_certificate_get_peers(s, &count) == nullptr || count == 0) {
      return Error::FromCode(MakeTlsError(rc), "tls: no peer certificates");
    }
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      return Error::FromCode(MakeTlsError(rc), "tls: failed to verify certificate: " +
                                                   StatusText(gnutls_session_get_verify_cert_status(s)));
    }
  }
  return GnutlsError("tls: handshake", rc);
}

std::string NegotiatedProtocol(gnutls_session_t s) {
  gnutls_datum_t p{};
  // A negative result means the server selected no protocol.
  if (gnutls_alpn_get_selected_protocol(s, &p) < 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

const std::error_category& TlsCategory() {
  static const TlsErrorCategory kCategory;
  return kCategory;
}

}  // namespace ombrix::tls
