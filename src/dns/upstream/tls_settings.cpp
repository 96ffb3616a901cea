/*
 * Turns nameserver parameters into certificate settings, and those into a finished TLS client
 * configuration.
 */
#include "dns/upstream/tls_settings.h"

namespace ombrix::dns {

CertSettings CertSettings::FromParams(const Params& params) {
  CertSettings out;
  if (auto it = params.find(std::string(kSkipCertVerifyParam.name)); it != params.end()) {
    // Only the exact text "true" skips verification; an absent or different value leaves it false.
    out.skip_cert_verify = it->second == "true";
  }
  if (auto it = params.find(std::string(kNameCertVerifyParam.name)); it != params.end()) {
    out.name_cert_verify = it->second;
  }
  return out;
}

Result<std::shared_ptr<tls::TlsConfig>> UpstreamTlsConfig(const UpstreamTlsOptions& options) {
  const CertSettings& cert = options.cert;
  auto base = std::make_shared<tls::TlsConfig>();
  base->server_name = options.server_name;
  base->insecure_skip_verify = cert.skip_cert_verify;
  base->min_version = options.min_version;
  base->next_protos = options.alpn;
  base->session_cache = options.sessions;
  // The name to verify against is handed to GetTlsConfig beside the base configuration, not set on
  // it.
  return tls::GetTlsConfig({base, cert.name_cert_verify});
}

}  // namespace ombrix::dns
