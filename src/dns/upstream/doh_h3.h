// The HTTP/3 half of DNS over HTTPS: the transport that carries requests over HTTP/3, and the
// choice made when a client is created, a race between a QUIC and a TLS handshake, of whether
// HTTP/3 or the TCP versions serve this upstream.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/context.h"
#include "common/result.h"
#include "dns/upstream/quic_settings.h"
#include "net/dialer.h"
#include "net/http3.h"
#include "net/tls_stream.h"
#include "tls/tls_config.h"

namespace ombrix::dns {

// What the HTTP/3 half needs of the DNS-over-HTTPS client it serves.
struct H3Upstream {
  std::string url;                         // the URL written out, for messages
  std::string host;                        // the URL's host with its port
  std::string server_name;                 // the URL's host without the port
  std::vector<std::string> http_versions;  // "http/1.1", "h2", "h3" as allowed, in ALPN order
  net::DialerPtr dialer;
  std::shared_ptr<QuicConfigHolder> quic_config;

  bool Allows(const std::string& version) const;
};

// http3Transport: HTTP/3 requests over one QUIC connection at a time, tried on the existing
// connection first and on a new one when there is none. After Close every new request fails with
// "use of closed network connection"; those in flight finish, then the connection closes.
class Http3Transport {
 public:
  explicit Http3Transport(std::shared_ptr<net::Http3RoundTripper> base) : base_(std::move(base)) {}

  asio::awaitable<Result<net::Http3Response>> RoundTrip(async::Context ctx, net::Http3Request req);
  void CloseIdleConnections();
  Error Close();
  net::Http3RoundTripper& Base() { return *base_; }

 private:
  std::shared_ptr<net::Http3RoundTripper> base_;
  std::atomic<bool> closed_{false};
};

// createTransportH3: probes (probeH3) and builds the transport, or says why HTTP/3 is not used.
asio::awaitable<Result<std::shared_ptr<Http3Transport>>> CreateTransportH3(
    async::Context ctx, const H3Upstream& up, std::shared_ptr<const tls::TlsConfig> tls);

// probeH3: the peer address to use for HTTP/3, or an error when the TCP versions should be used.
asio::awaitable<Result<std::string>> ProbeH3(async::Context ctx, const H3Upstream& up,
                                             std::shared_ptr<const tls::TlsConfig> tls);

// dialQuic: a QUIC connection to `address` (ip:port) on a socket from the dialer, with the server
// name of the URL, allowing 0-RTT; `app` runs on its streams.
asio::awaitable<Result<net::QuicConnPtr>> DialQuic(async::Context ctx, const H3Upstream& up,
                                                   const std::string& address,
                                                   std::shared_ptr<const tls::TlsConfig> tls,
                                                   net::QuicConfigPtr quic, net::QuicConn::AppFactory app);

// tlsDial: a TLS connection over `network` to the URL's host, handshake within 10 s.
asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> TlsDial(async::Context ctx, const H3Upstream& up,
                                                                 const std::string& network,
                                                                 std::shared_ptr<const tls::TlsConfig> tls);

// A duration as Go writes it: "23.4ms", "1.5s", "850µs".
std::string FormatDuration(std::chrono::steady_clock::duration d);

}  // namespace ombrix::dns
