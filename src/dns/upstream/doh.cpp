#include "dns/upstream/doh.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/strings.h"
#include "dns/upstream/tls_settings.h"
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
// client, and so are the QUIC failures that a new connection cures; a cancellation is not.
bool ShouldRetry(const Error& err) {
  return err.IsTimeout() || IsQuicRetryError(err);
}

// One request over HTTP/3, marked as allowed in 0-RTT (a GET on the wire), within the client's own
// time limit like a request over TCP.
asio::awaitable<Result<net::http::Response>> ExchangeHttp3(async::Context ctx, Http3Transport& h3,
                                                           const net::http::Request& req,
                                                           std::chrono::milliseconds limit) {
  net::Http3Request r;
  r.method = req.method;
  r.path = req.target;
  // HTTP/3 carries Host as :authority and header names in lower case.
  for (const auto& h : req.headers) {
    std::string name = h.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "host") {
      r.authority = h.value;
    } else {
      r.headers.emplace_back(std::move(name), h.value);
    }
  }
  auto [rctx, cancel] = async::WithTimeout(ctx, limit);
  auto resp = co_await h3.RoundTrip(rctx, std::move(r));
  // Asked before cancel(), which ends rctx too: only the request's own limit is a time-out here,
  // and any other failure (a certificate that fails verification) keeps its own words.
  const bool timed_out = !ctx.Done() && rctx.Done();
  cancel();
  if (!resp) {
    if (timed_out) co_return net::http::ErrClientTimeout();
    co_return resp.error();
  }
  net::http::Response out;
  out.status = resp->status;
  out.body = std::move(resp->body);
  co_return out;
}

}  // namespace

const std::vector<std::string>& DefaultHttpVersions() {
  static const std::vector<std::string> kVersions = {"http/1.1", "h2"};
  return kVersions;
}

DoHClient::DoHClient(Url url, std::vector<std::string> http_versions, net::DialerPtr dialer,
                     bool skip_cert_verify, std::string name_cert_verify)
    : url_(std::move(url)),
      http_versions_(std::move(http_versions)),
      dialer_(std::move(dialer)),
      // The password of Basic authorization stays out of logs and messages.
      addr_(url_.Redacted()),
      authority_(url_.host),
      skip_cert_verify_(skip_cert_verify),
      name_cert_verify_(std::move(name_cert_verify)) {
  h3_.url = addr_;
  h3_.host = url_.host;
  if (!SplitHostPort(url_.host, &h3_.server_name, nullptr)) h3_.server_name = url_.host;
  h3_.http_versions = http_versions_;
  h3_.dialer = dialer_;
  h3_.quic_config = std::make_shared<QuicConfigHolder>();
}

DoHClient::~DoHClient() {
  Close();
}

Error DoHClient::Close() {
  auto client = client_.Current();
  return client ? CloseClient(client) : Error{};
}

Error DoHClient::CloseClient(const HttpClient& client) {
  // Requests in flight on the old client finish; only what is idle goes now (HTTP/3: the
  // transport takes no new request and its connection closes once its requests are done).
  if (client->h3) return client->h3->Close();
  client->tcp->GetTransport().CloseIdleConnections();
  return {};
}

void DoHClient::NetworkChanged() {
  auto client = client_.Current();
  if (!client) return;
  if (client->h3) {
    client->h3->CloseIdleConnections();
  } else {
    client->tcp->GetTransport().NetworkChanged();
  }
}

net::http::Transport::Stats DoHClient::GetStats() {
  auto client = client_.Current();
  return client && client->tcp ? client->tcp->GetTransport().GetStats() : net::http::Transport::Stats{};
}

bool DoHClient::UsesHttp3() {
  auto client = client_.Current();
  return client && client->h3;
}

void DoHClient::SetTimeoutsForTest(std::chrono::milliseconds request, std::chrono::milliseconds idle,
                                   std::chrono::milliseconds ping) {
  request_timeout_ = request;
  idle_timeout_ = idle;
  ping_after_ = ping;
}

asio::awaitable<Result<DoHClient::HttpClient>> DoHClient::CreateTransport(async::Context ctx) {
  net::http::TransportOptions o;
  o.dialer = dialer_;
  o.address = authority_;
  o.idle_timeout = idle_timeout_;
  o.read_idle_timeout = ping_after_;
  o.limits.max_body_bytes = kMaxBody;
  auto box = std::make_shared<HttpClientBox>();
  // Plain HTTP/1.1, without TLS.
  if (url_.scheme == "http") {
    o.cleartext_http2 = cleartext_http2_;
    box->tcp = std::make_shared<net::http::Client>(std::make_shared<net::http::Transport>(std::move(o)),
                                                   request_timeout_);
    co_return box;
  }

  auto cfg = UpstreamTlsConfig({.server_name = h3_.server_name,
                                .cert = {skip_cert_verify_, name_cert_verify_},
                                .alpn = http_versions_,
                                .sessions = sessions_,
                                .min_version = tls::TlsVersion::kTls12});
  if (!cfg) co_return cfg.error();
  Error h3_err;
  if (Has(http_versions_, "h3")) {
    auto h3 = co_await CreateTransportH3(ctx, h3_, *cfg);
    if (h3) {
      log::Debugln("[{}] using HTTP/3 for this upstream: QUIC was faster", addr_);
      box->h3 = std::move(*h3);
      co_return box;
    }
    h3_err = h3.error();
  }
  log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr_, h3_err);
  if (!Has(http_versions_, "http/1.1") && !Has(http_versions_, "h2")) {
    co_return Error::New("HTTP1/1 and HTTP2 are not supported by this upstream");
  }
  // ALPN decides per connection: HTTP/2 when the server picks "h2", with its PING health check.
  o.tls = std::move(*cfg);
  box->tcp = std::make_shared<net::http::Client>(std::make_shared<net::http::Transport>(std::move(o)),
                                                 request_timeout_);
  co_return box;
}

asio::awaitable<Result<DoHClient::HttpClient>> DoHClient::CreateClient(async::Context ctx) {
  auto client = co_await CreateTransport(ctx);
  if (!client) co_return Error::Wrap(fmt::format("[{}] initializing http transport", addr_), client.error());
  co_return *client;
}

asio::awaitable<async::OneCreator<DoHClient::HttpClient>::Got> DoHClient::ClientOnce(
    async::Context ctx, Clock::time_point asked) {
  auto got = co_await client_.Get(
      ctx,
      [this](async::Context c) {
        log::Debugln("creating a new http client");
        return CreateClient(std::move(c));
      },
      asked + std::chrono::seconds(30));
  if (!got.value && got.value.error().Is(async::ErrCreationWaitLimit()))
    got.value = Error::Format("timeout exceeded: {}", FormatDuration(Clock::now() - asked));
  co_return got;
}

asio::awaitable<Result<DoHClient::GotClient>> DoHClient::GetClient(async::Context ctx) {
  auto got = co_await ClientOnce(ctx, Clock::now());
  if (!got.value) co_return got.value.error();
  co_return GotClient{*got.value, got.at_hand};
}

asio::awaitable<Result<DoHClient::HttpClient>> DoHClient::ResetClient(async::Context ctx,
                                                                      const HttpClient& failed,
                                                                      const Error& cause) {
  if (IsEarlyDataRejected(cause)) h3_.quic_config->ResetQuicConfig();
  if (auto old = client_.Drop(failed)) {
    if (Error err = CloseClient(old)) log::Warnln("warning: failed to close the old http client: {}", err);
  } else if (auto other = client_.Current()) {
    // Another query replaced it already: one client, one transport.
    co_return other;
  }
  log::Debugln("re-creating the http client due to {}", cause);
  co_return (co_await ClientOnce(ctx, Clock::now())).value;
}

asio::awaitable<MsgResult> DoHClient::ExchangeHttps(async::Context ctx, const HttpClient& client,
                                                    const dnsmsg::Message& query) {
  auto packed = query.Pack();
  if (!packed) co_return MsgResult{nullptr, Error::Wrap("packing message", packed.error())};
  Url request_url = url_;
  request_url.raw_query = "dns=" + Base64UrlEncode(*packed);
  request_url.fragment.clear();
  const std::string shown = request_url.Redacted();

  // The path as the user wrote it; a URL without one asks for "/", as a request target must.
  std::string path = request_url.EscapedPath();
  if (path.empty()) path = "/";
  net::http::Request req = net::http::NewRequest("GET", authority_, path + "?" + request_url.raw_query);
  req.headers.Add("Accept", "application/dns-message");
  if (url_.has_user) req.headers.Add("Authorization", net::http::BasicAuth(url_.username, url_.password));

  Result<net::http::Response> resp = Error::New("no http client");
  if (client->h3) {
    resp = co_await ExchangeHttp3(ctx, *client->h3, req, request_timeout_);
  } else {
    resp = co_await client->tcp->Do(ctx, std::move(req));
  }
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

  auto got = co_await GetClient(ctx);
  if (!got) co_return restore(MsgResult{nullptr, Error::Wrap("failed to init http client", got.error())});
  HttpClient client = got->client;
  MsgResult r = co_await ExchangeHttps(ctx, client, q);
  // A client that served earlier queries may hold a connection gone bad: a new client, at most twice.
  for (int retries = 0; got->cached && r.err && ShouldRetry(r.err) && retries < 2; ++retries) {
    auto fresh = co_await ResetClient(ctx, client, r.err);
    if (!fresh)
      co_return restore(MsgResult{nullptr, Error::Wrap("failed to reset http client", fresh.error())});
    client = *fresh;
    r = co_await ExchangeHttps(ctx, client, q);
  }
  if (r.err && !r.err.Is(async::Canceled()) && !r.err.Is(async::DeadlineExceeded())) {
    // The next query starts on a fresh client.
    auto reset = co_await ResetClient(ctx, client, r.err);
    r.err = Error::Join(fmt::format("{} (resErr:{})", r.err.Text(), reset ? "<nil>" : reset.error().Text()),
                        {r.err});
  }
  co_return restore(std::move(r));
}

Result<std::shared_ptr<DoHClient>> NewDoHClient(const std::string& url, const ResolverHandle& resolver,
                                                bool prefer_h3,
                                                const std::map<std::string, std::string>& params) {
  auto u = ParseUrl(url);
  if (!u) return u.error();
  std::vector<std::string> versions = DefaultHttpVersions();
  if (prefer_h3) versions.push_back("h3");
  if (auto it = params.find(std::string(kH3Param.name)); it != params.end() && it->second == "true")
    versions = {"h3"};
  auto cert = CertSettings::FromParams(params);
  return std::make_shared<DoHClient>(std::move(*u), std::move(versions), NewDnsDialer(resolver),
                                     cert.skip_cert_verify, std::move(cert.name_cert_verify));
}

}  // namespace ombrix::dns
