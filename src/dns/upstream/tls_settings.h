// The TLS settings of an encrypted transport (TLS, HTTPS, QUIC): the certificate parameters read
// from the nameserver, and the client configuration assembled from them, written once for all three.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "dns/upstream/decorator.h"
#include "tls/tls_config.h"

namespace ombrix::dns {

inline constexpr ParamRule kSkipCertVerifyParam{"skip-cert-verify"};
// The name the certificate is checked against instead of the host's.
inline constexpr ParamRule kNameCertVerifyParam{"name-cert-verify", ParamRule::Kind::kText};

// What the nameserver parameters say about the server's certificate.
struct CertSettings {
  bool skip_cert_verify = false;
  std::string name_cert_verify;

  static CertSettings FromParams(const Params& params);
};

struct UpstreamTlsOptions {
  std::string server_name = {};
  CertSettings cert = {};
  std::vector<std::string> alpn = {};  // empty offers none
  std::shared_ptr<tls::SessionCache> sessions = nullptr;
  tls::TlsVersion min_version = tls::TlsVersion::kDefault;
};

// The completed client configuration of one upstream.
Result<std::shared_ptr<tls::TlsConfig>> UpstreamTlsConfig(const UpstreamTlsOptions& options);

}  // namespace ombrix::dns
