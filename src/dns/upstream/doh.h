// DNS over HTTPS (RFC 8484): each query as a GET with the message in the "dns" parameter, over one
// HTTP client per upstream that speaks HTTP/2 or HTTP/1.1 as the server's ALPN choice says ("http"
// upstreams: plain HTTP/1.1). A broken HTTP client is thrown away and made anew.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/url.h"
#include "dns/upstream/client.h"
#include "dns/upstream/dialer.h"
#include "net/http_client.h"

namespace ombrix::dns {

// "http/1.1" then "h2": the ALPN offer unless the upstream asks for HTTP/3.
const std::vector<std::string>& DefaultHTTPVersions();

class DoHClient final : public DnsClient {
 public:
  DoHClient(URL url, std::vector<std::string> http_versions, net::DialerPtr dialer, bool skip_cert_verify,
            std::string name_cert_verify);
  ~DoHClient() override;

  // The URL as written out, a password shown as "xxxxx": "https://dns.example:443/dns-query".
  std::string Address() const override { return addr_; }
  asio::awaitable<MsgResult> ExchangeContext(async::Context ctx, ConstMsgPtr query) override;
  // Closes the current HTTP client's idle connections.
  Error Close();

  const std::vector<std::string>& HTTPVersions() const { return http_versions_; }
  // The current HTTP client's transport counters (zero when there is none), for tests and benchmarks.
  net::http::Transport::Stats GetStats();
  // Shorter HTTP time limits; only tests use them. `request` is the whole-request limit (5 s),
  // `idle` the idle-connection limit (5 min), `ping` the HTTP/2 health check (30 s).
  void SetTimeoutsForTest(std::chrono::milliseconds request, std::chrono::milliseconds idle,
                          std::chrono::milliseconds ping);

 private:
  using HttpClient = std::shared_ptr<net::http::Client>;
  struct GotClient {
    HttpClient client;
    bool cached = false;
  };

  asio::awaitable<MsgResult> ExchangeHTTPS(async::Context ctx, const HttpClient& client,
                                           const dnsmsg::Message& query);
  Result<GotClient> GetClient();
  Result<HttpClient> ResetClient(const Error& cause);
  Result<HttpClient> CreateClient();
  Result<std::shared_ptr<net::http::Transport>> CreateTransport();
  static Error CloseClient(const HttpClient& client);

  URL url_;
  std::vector<std::string> http_versions_;
  net::DialerPtr dialer_;
  std::string addr_;
  std::string authority_;  // host:port, the Host field
  bool skip_cert_verify_;
  std::string name_cert_verify_;
  std::shared_ptr<ca::SessionCache> sessions_ = std::make_shared<ca::SessionCache>(1);

  std::mutex client_mu_;
  HttpClient client_;

  std::chrono::milliseconds request_timeout_ = std::chrono::seconds(5);
  std::chrono::milliseconds idle_timeout_ = std::chrono::minutes(5);
  std::chrono::milliseconds ping_after_ = std::chrono::seconds(30);
};

// `url` is the URL as the nameserver syntax produces it (scheme https or http, explicit port).
// Reads h3, skip-cert-verify and name-cert-verify from `params`. HTTP/3 comes with the QUIC
// transport; until then asking for it is an error.
Result<std::shared_ptr<DoHClient>> NewDoHClient(const std::string& url, const ResolverHandle& resolver,
                                                bool prefer_h3,
                                                const std::map<std::string, std::string>& params);

}  // namespace ombrix::dns
