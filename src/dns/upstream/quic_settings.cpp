/*
 * Sorts QUIC failures by their codes, searching the whole error chain.
 */
#include "dns/upstream/quic_settings.h"

#include "net/quic_error.h"

namespace ombrix::dns {

bool IsQuicRetryError(const Error& err) {
  using net::QuicErrc;
  for (QuicErrc e : {QuicErrc::kApplicationNoError, QuicErrc::kIdleTimeout, QuicErrc::kStatelessReset,
                     QuicErrc::kTransportNoError, QuicErrc::kEarlyDataRejected}) {
    if (err.HasCode(make_error_code(e))) return true;
  }
  return false;
}

bool IsEarlyDataRejected(const Error& err) {
  // The same code also makes IsQuicRetryError true, so every error accepted here is also retried.
  return err.HasCode(make_error_code(net::QuicErrc::kEarlyDataRejected));
}

}  // namespace ombrix::dns
