/*
 * Decides whether a DoH upstream gets HTTP/3, and builds its HTTP/3 transport. CreateTransportH3
 * has ProbeH3 resolve the host to an IP:port through a UDP dial, then race a QUIC handshake
 * against a TLS-over-TCP handshake; QUIC finishing first, or TLS failing first, picks HTTP/3. The
 * resulting transport dials each connection through DialQuic to the probed address, with the QUIC
 * settings held by H3Upstream and early data enabled. Http3Transport adds a closed flag to the
 * round-tripper and retries with a new connection when none is cached.
 */
#include "dns/upstream/doh_h3.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/event.h"
#include "common/strings.h"
#include "log/log.h"
#include "net/quic_stream.h"
#include "net/tls_stream.h"

namespace ombrix::dns {

namespace {

using Clock = std::chrono::steady_clock;
// The limit on each TLS handshake that TlsDial starts, on top of the context's own deadline.
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);

// The race's TLS settings: no session cache (a probe must not spend a ticket) and no check
// against a fixed name (that check replaced the library's own, which stays as configured).
std::shared_ptr<const tls::TlsConfig> RaceConfig(const tls::TlsConfig& tls) {
  // A copy: the caller's config, with its session cache, stays as it is.
  auto c = std::make_shared<tls::TlsConfig>(tls);
  c->session_cache = nullptr;
  if (!c->verify_name.empty()) {
    c->verify_name.clear();
    c->insecure_skip_verify = true;
  }
  return c;
}

asio::awaitable<void> ProbeQuic(async::Context ctx, H3Upstream up, std::string address,
                                std::shared_ptr<const tls::TlsConfig> tls, async::OneShot<Error> out) {
  const auto start = Clock::now();
  auto conn = co_await DialQuic(ctx, up, address, tls, up.quic_config->GetQuicConfig(),
                                [](net::QuicConn& c) { return std::make_unique<net::QuicStreamApp>(c); });
  if (!conn) {
    out.Send(Error::Wrap("opening QUIC connection to " + up.url, conn.error()));
    co_return;
  }
  (*conn)->CloseSoon(0);
  out.Send(Error{});
  log::Debugln("elapsed on establishing a QUIC connection: {}", FormatDuration(Clock::now() - start));
}

asio::awaitable<void> ProbeTls(async::Context ctx, H3Upstream up, std::shared_ptr<const tls::TlsConfig> tls,
                               async::OneShot<Error> out) {
  const auto start = Clock::now();
  auto stream = co_await TlsDial(ctx, up, "tcp", tls);
  if (!stream) {
    out.Send(Error::Wrap("opening TLS connection", stream.error()));
    co_return;
  }
  (*stream)->Close();
  out.Send(Error{});
  log::Debugln("elapsed on establishing a TLS connection: {}", FormatDuration(Clock::now() - start));
}

// Everything by value: the round-tripper may outlive whoever made it.
asio::awaitable<Result<net::QuicConnPtr>> DialH3(async::Context ctx, H3Upstream up, std::string address,
                                                 std::shared_ptr<const tls::TlsConfig> tls) {
  // The QUIC config is fetched on every dial, so a ResetQuicConfig between dials is seen by the
  // next one.
  co_return co_await DialQuic(ctx, up, address, tls, up.quic_config->GetQuicConfig(),
                              [](net::QuicConn& c) { return std::make_unique<net::Http3App>(c); });
}

}  // namespace

bool H3Upstream::Allows(const std::string& version) const {
  return std::find(http_versions.begin(), http_versions.end(), version) != http_versions.end();
}

std::string FormatDuration(Clock::duration d) {
  using namespace std::chrono;
  // Counted in nanoseconds, then written in the largest unit that keeps the value under 1000:
  // 1500000 ns gives "1.500000", trimmed to "1.5ms".
  const double ns = static_cast<double>(duration_cast<nanoseconds>(d).count());
  auto trim = [](std::string s) {
    // Only text with a decimal point is trimmed, so "2.000000" becomes "2" and then "2ms", while
    // whole numbers keep their zeros.
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (ns < 1e3) return fmt::format("{}ns", static_cast<long long>(ns));
  if (ns < 1e6) return trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  if (ns < 1e9) return trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  return trim(fmt::format("{:.9f}", ns / 1e9)) + "s";
}

asio::awaitable<Result<net::Http3Response>> Http3Transport::RoundTrip(async::Context ctx,
                                                                      net::Http3Request req) {
  if (closed_) co_return Error::New("use of closed network connection");
  // The first attempt passes true; only when it fails with ErrNoCachedConn is a second made with
  // false, after closed_ is checked again because Close may have run while the first was awaited.
  auto r = co_await base_->RoundTrip(ctx, req, true);
  if (!r && r.error().Is(net::Http3RoundTripper::ErrNoCachedConn())) {
    if (closed_) co_return Error::New("use of closed network connection");
    r = co_await base_->RoundTrip(ctx, std::move(req), false);
  }
  co_return r;
}

void Http3Transport::CloseIdleConnections() {
  if (!closed_) base_->CloseIdleConnections();
}

Error Http3Transport::Close() {
  // Never cleared: from now on RoundTrip refuses requests and CloseIdleConnections does nothing.
  closed_ = true;
  // Requests in flight finish; the connection closes after them.
  base_->CloseIdleConnections();
  return {};
}

asio::awaitable<Result<net::QuicConnPtr>> DialQuic(async::Context ctx, const H3Upstream& up,
                                                   const std::string& address,
                                                   std::shared_ptr<const tls::TlsConfig> tls,
                                                   net::QuicConfigPtr quic, net::QuicConn::AppFactory app) {
  std::string ip, port;
  // The address must be a literal IP and a decimal port of at most 65535, as the probe's
  // RemoteAddr gives; a host name fails here.
  if (Error e = SplitHostPort(address, ip, port)) co_return e;
  std::error_code ec;
  auto ipaddr = asio::ip::make_address(ip, ec);
  if (ec) co_return Error::New("invalid address " + Quote(ip));
  char* end = nullptr;
  const unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p > 65535) co_return Error::New("invalid port " + Quote(port));
  // The UDP socket comes from the upstream's own dialer, like the TCP connections.
  auto sock = co_await up.dialer->ListenPacket(ctx, "udp", address);
  if (!sock) co_return sock.error();
  auto cfg = std::make_shared<tls::TlsConfig>(*tls);
  // The TLS name is the upstream's server name, not the IP being dialed.
  cfg->server_name = up.server_name;
  net::QuicConn::DialOptions opts;
  opts.peer = asio::ip::udp::endpoint(ipaddr, static_cast<uint16_t>(p));
  opts.tls = std::move(cfg);
  opts.config = std::move(quic);
  opts.early = true;
  co_return co_await net::QuicConn::Dial(ctx, std::move(*sock), std::move(opts), std::move(app));
}

asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> TlsDial(async::Context ctx, const H3Upstream& up,
                                                                 const std::string& network,
                                                                 std::shared_ptr<const tls::TlsConfig> tls) {
  auto conn = co_await up.dialer->DialContext(ctx, network, up.host);
  if (!conn) co_return conn.error();
  auto cfg = std::make_shared<tls::TlsConfig>(*tls);
  cfg->server_name = up.server_name;
  auto stream = net::TlsStream::New(*conn, std::move(cfg), "");
  // Without a stream nothing else owns the raw connection, so it is closed here.
  if (!stream) {
    (*conn)->Close();
    co_return stream.error();
  }
  // The handshake closes the connection itself when it fails.
  if (Error e = co_await (*stream)->Handshake(ctx, kTlsHandshakeLimit)) co_return e;
  co_return std::move(*stream);
}

asio::awaitable<Result<std::string>> ProbeH3(async::Context ctx, const H3Upstream& up,
                                             std::shared_ptr<const tls::TlsConfig> tls) {
  // The UDP dial only turns up.host into an IP:port for both probes and the later dials; the
  // socket is closed at once.
  auto probe = co_await up.dialer->DialContext(ctx, "udp", up.host);
  if (!probe) co_return Error::Wrap("failed to dial", probe.error());
  const std::string address = (*probe)->RemoteAddr();
  (*probe)->Close();
  // With HTTP/3 as the only allowed version there is nothing to race against, so the address is
  // returned without a probe.
  if (up.Allows("h3") && !up.Allows("http/1.1") && !up.Allows("h2")) co_return address;

  auto race = RaceConfig(*tls);
  async::OneShot<Error> quic, tcp;
  auto ex = co_await asio::this_coro::executor;
  // Each task delivers into its own slot and never waits for a reader: the loser ends by itself.
  asio::co_spawn(ex, ProbeQuic(ctx, up, address, race, quic), asio::detached);
  asio::co_spawn(ex, ProbeTls(ctx, up, race, tcp), asio::detached);
  {
    using namespace asio::experimental::awaitable_operators;
    // Wakes as soon as either probe has sent its result, success or failure alike.
    co_await (quic.async_wait(asio::use_awaitable) || tcp.async_wait(asio::use_awaitable));
  }
  // QUIC's slot is read first and decides whenever it holds a result, even if TLS also finished; a
  // QUIC failure that arrives first ends the race with that error, and HTTP/3 is not used.
  if (auto q = quic.TryReceive()) {
    if (*q) co_return *q;
    co_return address;
  }
  // Otherwise TLS finished first; a TLS failure still returns the address, so HTTP/3 is chosen
  // without waiting for QUIC.
  Error t = *tcp.TryReceive();
  if (t) {
    log::Debugln("probing TLS: {}", t);
    co_return address;
  }
  // A TLS success is returned as an error, which CreateTransport logs and then falls back to
  // HTTP/2 or HTTP/1.1.
  co_return Error::New("TLS was faster than QUIC, prefer it");
}

asio::awaitable<Result<std::shared_ptr<Http3Transport>>> CreateTransportH3(
    async::Context ctx, const H3Upstream& up, std::shared_ptr<const tls::TlsConfig> tls) {
  if (!up.Allows("h3")) co_return Error::New("HTTP3 support is not enabled");
  auto address = co_await ProbeH3(ctx, up, tls);
  if (!address) co_return address.error();
  // HTTP/3 speaks "h3" whatever else the TLS settings offer over TCP.
  auto h3tls = std::make_shared<tls::TlsConfig>(*tls);
  h3tls->next_protos = {"h3"};
  // The dial ignores the address the HTTP/3 layer would ask for and uses the probed one.
  auto dial = [up, addr = *address, h3tls](async::Context dctx) { return DialH3(dctx, up, addr, h3tls); };
  // Every connection the round-tripper opens goes through DialH3 to the probed address, so the
  // host is not resolved again.
  co_return std::make_shared<Http3Transport>(std::make_shared<net::Http3RoundTripper>(std::move(dial)));
}

}  // namespace ombrix::dns
