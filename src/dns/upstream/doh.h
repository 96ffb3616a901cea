// DNS over HTTPS (RFC 8484): each query as a GET with the message in the "dns" parameter, over one
// HTTP client per upstream that speaks HTTP/2 or HTTP/1.1 as the server's ALPN choice says ("http"
// upstreams: plain HTTP/1.1), or HTTP/3 when allowed and chosen when the client is made. A broken
// HTTP client is thrown away and made anew.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async/one_creator.h"
#include "common/url.h"
#include "dns/upstream/client.h"
#include "dns/upstream/decorator.h"
#include "dns/upstream/dialer.h"
#include "dns/upstream/doh_h3.h"
#include "dns/upstream/quic_settings.h"
#include "net/http_client.h"

namespace ombrix::dns {

// "http/1.1" then "h2": the ALPN offer unless the upstream asks for HTTP/3.
const std::vector<std::string>& DefaultHttpVersions();

class DoHClient final : public DnsClient {
 public:
  DoHClient(Url url, std::vector<std::string> http_versions, net::DialerPtr dialer, bool skip_cert_verify,
            std::string name_cert_verify);
  ~DoHClient() override;

  // The URL as written out, a password shown as "xxxxx": "https://dns.example:443/dns-query".
  std::string Address() const override { return addr_; }
  asio::awaitable<MsgResult> ExchangeContext(async::Context ctx, ConstMsgPtr query) override;
  // Closes the current HTTP client's idle connections.
  Error Close();
  // Closes the idle connections and takes the busy ones out of service (they finish what they
  // carry), so that the next query connects anew.
  void NetworkChanged() override;

  const std::vector<std::string>& HttpVersions() const { return http_versions_; }
  // Whether the current HTTP client speaks HTTP/3 (false when there is none).
  bool UsesHttp3();
  // The QUIC settings of its HTTP/3 connections.
  QuicConfigHolder& QuicConfigForTest() { return *h3_.quic_config; }
  // The current HTTP client's transport counters (zero when there is none), for tests and benchmarks.
  net::http::Transport::Stats GetStats();
  // Shorter HTTP time limits; only tests use them. `request` is the whole-request limit (5 s),
  // `idle` the idle-connection limit (5 min), `ping` the HTTP/2 health check (30 s).
  void SetTimeoutsForTest(std::chrono::milliseconds request, std::chrono::milliseconds idle,
                          std::chrono::milliseconds ping);
  // An "http" upstream speaks HTTP/2 without TLS (prior knowledge) instead of HTTP/1.1: tests and
  // fuzz targets reach the HTTP/2 path without a TLS peer.
  void UseCleartextHttp2ForTest() { cleartext_http2_ = true; }

 private:
  // Over TCP (HTTP/1.1, HTTP/2) or over QUIC (HTTP/3): one of the two.
  struct HttpClientBox {
    std::shared_ptr<net::http::Client> tcp;
    std::shared_ptr<Http3Transport> h3;
  };
  using HttpClient = std::shared_ptr<HttpClientBox>;
  struct GotClient {
    HttpClient client;
    bool cached = false;
  };

  asio::awaitable<MsgResult> ExchangeHttps(async::Context ctx, const HttpClient& client,
                                           const dnsmsg::Message& query);
  asio::awaitable<Result<GotClient>> GetClient(async::Context ctx);
  asio::awaitable<Result<HttpClient>> ResetClient(async::Context ctx, const HttpClient& failed,
                                                  const Error& cause);
  // Makes the client, once for all callers that need it at the same time (the probe race may take
  // a while); a caller waits for it at most 30 s from `asked`.
  asio::awaitable<async::OneCreator<HttpClient>::Got> ClientOnce(async::Context ctx,
                                                                 std::chrono::steady_clock::time_point asked);
  asio::awaitable<Result<HttpClient>> CreateClient(async::Context ctx);
  asio::awaitable<Result<HttpClient>> CreateTransport(async::Context ctx);
  static Error CloseClient(const HttpClient& client);

  Url url_;
  std::vector<std::string> http_versions_;
  net::DialerPtr dialer_;
  std::string addr_;
  std::string authority_;  // host:port, the Host field
  bool skip_cert_verify_;
  std::string name_cert_verify_;
  std::shared_ptr<tls::SessionCache> sessions_ = std::make_shared<tls::SessionCache>(1);

  H3Upstream h3_;  // what the HTTP/3 half needs of this client

  async::OneCreator<HttpClient> client_;

  std::chrono::milliseconds request_timeout_ = std::chrono::seconds(5);
  std::chrono::milliseconds idle_timeout_ = std::chrono::minutes(5);
  std::chrono::milliseconds ping_after_ = std::chrono::seconds(30);
  bool cleartext_http2_ = false;
};

// HTTP/3 only, instead of HTTP/1.1 and HTTP/2 over TCP.
inline constexpr ParamRule kH3Param{"h3"};

// `url` is the URL as the nameserver syntax produces it (scheme https or http, explicit port).
// Reads h3, skip-cert-verify and name-cert-verify from `params`.
Result<std::shared_ptr<DoHClient>> NewDoHClient(const std::string& url, const ResolverHandle& resolver,
                                                bool prefer_h3,
                                                const std::map<std::string, std::string>& params);

}  // namespace ombrix::dns
