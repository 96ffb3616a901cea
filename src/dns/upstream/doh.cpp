#include "dns/upstream/doh.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/strings.h"
#include "log/log.h"
#include "net/dns_exchange.h"

namespace ombrix::dns {

namespace {

using Clock = std::chrono::steady_clock;

// A DNS message is at most this long; a longer body is no answer.
constexpr size_t kMaxBody = 65535;

bool Has(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Network time-outs, ours and the context's deadline alike, are worth another try on a new
// client; a cancellation is not. (The QUIC transport's retry-worthy errors join here with HTTP/3.)
bool ShouldRetry(const Error& err) {
  return err.IsTimeout();
}

}  // namespace

const std::vector<std::string>& DefaultHTTPVersions() {
  static const std::vector<std::string> kVersions = {"http/1.1", "h2"};
  return kVersions;
}

DoHClient::DoHClient(URL url, std::vector<std::string> http_versions, net::DialerPtr dialer,
                     bool skip_cert_verify, std::string name_cert_verify)
    : url_(std::move(url)),
      http_versions_(std::move(http_versions)),
      dialer_(std::move(dialer)),
      // The password of Basic authorization stays out of logs and messages.
      addr_(url_.Redacted()),
      authority_(url_.host),
      skip_cert_verify_(skip_cert_verify),
      name_cert_verify_(std::move(name_cert_verify)) {}

DoHClient::~DoHClient() {
  Close();
}

Error DoHClient::Close() {
  std::lock_guard lk(client_mu_);
  if (!client_) return {};
  return CloseClient(client_);
}

Error DoHClient::CloseClient(const HttpClient& client) {
  // Requests in flight on the old client finish; only what is idle goes now.
  client->GetTransport().CloseIdleConnections();
  return {};
}

net::http::Transport::Stats DoHClient::GetStats() {
  std::lock_guard lk(client_mu_);
  return client_ ? client_->GetTransport().GetStats() : net::http::Transport::Stats{};
}

void DoHClient::SetTimeoutsForTest(std::chrono::milliseconds request, std::chrono::milliseconds idle,
                                   std::chrono::milliseconds ping) {
  request_timeout_ = request;
  idle_timeout_ = idle;
  ping_after_ = ping;
}

Result<std::shared_ptr<net::http::Transport>> DoHClient::CreateTransport() {
  net::http::TransportOptions o;
  o.dialer = dialer_;
  o.address = authority_;
  o.idle_timeout = idle_timeout_;
  o.read_idle_timeout = ping_after_;
  o.limits.max_body_bytes = kMaxBody;
  // Plain HTTP/1.1, without TLS.
  if (url_.scheme == "http") return std::make_shared<net::http::Transport>(std::move(o));

  auto base = std::make_shared<ca::TLSConfig>();
  if (!SplitHostPort(url_.host, &base->server_name, nullptr)) base->server_name = url_.host;
  base->insecure_skip_verify = skip_cert_verify_;
  base->min_version = ca::TLSVersion::kTLS12;
  base->session_cache = sessions_;
  base->next_protos = http_versions_;
  auto cfg = ca::GetTLSConfig({base, name_cert_verify_});
  if (!cfg) return cfg.error();
  log::Debugln("[{}] using HTTP/2 for this upstream: ", addr_);
  if (!Has(http_versions_, "http/1.1") && !Has(http_versions_, "h2")) {
    return Error::New("HTTP1/1 and HTTP2 are not supported by this upstream");
  }
  // ALPN decides per connection: HTTP/2 when the server picks "h2", with its PING health check.
  o.tls = std::move(*cfg);
  return std::make_shared<net::http::Transport>(std::move(o));
}

Result<DoHClient::HttpClient> DoHClient::CreateClient() {
  auto transport = CreateTransport();
  if (!transport)
    return Error::Wrap(fmt::format("[{}] initializing http transport", addr_), transport.error());
  return std::make_shared<net::http::Client>(std::move(*transport), request_timeout_);
}

Result<DoHClient::GotClient> DoHClient::GetClient() {
  const auto start = Clock::now();
  std::lock_guard lk(client_mu_);
  if (client_) return GotClient{client_, true};
  if (const auto waited = Clock::now() - start; waited > std::chrono::seconds(30)) {
    return Error::Format("timeout exceeded: {:.3f}s", std::chrono::duration<double>(waited).count());
  }
  log::Debugln("creating a new http client");
  auto created = CreateClient();
  if (!created) return created.error();
  client_ = *created;
  return GotClient{client_, false};
}

Result<DoHClient::HttpClient> DoHClient::ResetClient(const Error& cause) {
  std::lock_guard lk(client_mu_);
  if (client_) {
    if (Error err = CloseClient(client_))
      log::Warnln("warning: failed to close the old http client: {}", err);
  }
  log::Debugln("re-creating the http client due to {}", cause);
  auto created = CreateClient();
  client_ = created ? *created : nullptr;
  if (!created) return created.error();
  return *created;
}

asio::awaitable<MsgResult> DoHClient::ExchangeHTTPS(async::Context ctx, const HttpClient& client,
                                                    const dnsmsg::Message& query) {
  auto packed = query.Pack();
  if (!packed) co_return MsgResult{nullptr, Error::Wrap("packing message", packed.error())};
  URL request_url = url_;
  request_url.raw_query = "dns=" + Base64URLEncode(*packed);
  request_url.fragment.clear();
  const std::string shown = request_url.Redacted();

  net::http::Request req =
      net::http::NewRequest("GET", authority_, request_url.EscapedPath() + "?" + request_url.raw_query);
  req.headers.Add("Accept", "application/dns-message");
  if (url_.has_user) req.headers.Add("Authorization", net::http::BasicAuth(url_.username, url_.password));

  auto resp = co_await client->Do(ctx, std::move(req));
  if (!resp) {
    // The body is read with the response; a failure inside it is a reading error.
    const char* what = resp.error().Is(net::http::ErrBodyTooLarge()) ? "reading" : "requesting";
    co_return MsgResult{nullptr, Error::Wrap(fmt::format("{} {}", what, shown), resp.error())};
  }
  if (resp->status != 200) {
    co_return MsgResult{nullptr,
                        Error::Format("expected status {}, got {} from {}", 200, resp->status, shown)};
  }
  auto reply = std::make_shared<dnsmsg::Message>();
  if (Error err = dnsmsg::Message::Unpack(resp->body, *reply)) {
    co_return MsgResult{
        nullptr, Error::Wrap(fmt::format("unpacking response from {}: body is {}", shown, resp->body), err)};
  }
  if (reply->id != query.id) co_return MsgResult{std::move(reply), net::ErrIdMismatch()};
  co_return MsgResult{std::move(reply), {}};
}

asio::awaitable<MsgResult> DoHClient::ExchangeContext(async::Context ctx, ConstMsgPtr query) {
  // RFC 8484: the ID on the wire is 0; the caller gets its own back on every path.
  dnsmsg::Message q = *query;
  const uint16_t id = q.id;
  q.id = 0;
  auto restore = [id](MsgResult r) {
    if (r.msg) r.msg->id = id;
    return r;
  };

  auto got = GetClient();
  if (!got) co_return restore(MsgResult{nullptr, Error::Wrap("failed to init http client", got.error())});
  HttpClient client = got->client;
  MsgResult r = co_await ExchangeHTTPS(ctx, client, q);
  // A client that served earlier queries may hold a connection gone bad: a new client, at most twice.
  for (int retries = 0; got->cached && r.err && ShouldRetry(r.err) && retries < 2; ++retries) {
    auto fresh = ResetClient(r.err);
    if (!fresh)
      co_return restore(MsgResult{nullptr, Error::Wrap("failed to reset http client", fresh.error())});
    client = *fresh;
    r = co_await ExchangeHTTPS(ctx, client, q);
  }
  if (r.err && !r.err.Is(async::Canceled()) && !r.err.Is(async::DeadlineExceeded())) {
    // The next query starts on a fresh client.
    auto reset = ResetClient(r.err);
    r.err = Error::Join(fmt::format("{} (resErr:{})", r.err.Text(), reset ? "<nil>" : reset.error().Text()),
                        {r.err});
  }
  co_return restore(std::move(r));
}

Result<std::shared_ptr<DoHClient>> NewDoHClient(const std::string& url, const ResolverHandle& resolver,
                                                bool prefer_h3,
                                                const std::map<std::string, std::string>& params) {
  auto u = ParseURL(url);
  if (!u) return u.error();
  std::vector<std::string> versions = DefaultHTTPVersions();
  if (prefer_h3) versions.push_back("h3");
  if (auto it = params.find("h3"); it != params.end() && it->second == "true") versions = {"h3"};
  if (Has(versions, "h3")) return Error::New("dns over https over http/3 is not supported yet");
  auto param = [&](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  return std::make_shared<DoHClient>(std::move(*u), std::move(versions), NewDNSDialer(resolver),
                                     param("skip-cert-verify") == "true", param("name-cert-verify"));
}

}  // namespace ombrix::dns
