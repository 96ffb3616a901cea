// DNS over TLS (RFC 7858): length-prefixed messages over a few long-lived TLS connections per
// upstream. Each connection carries many queries at once and matches the answers to them by
// message ID, in whatever order they come (RFC 7766 6.2.1.1); a new connection is opened only when
// every open one is busy, up to kMaxConnections. New connections resume the last TLS session of
// this upstream where the server allows it. With disable-reuse every query has a connection of
// its own, closed after its one exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "dns/upstream/client.h"
#include "dns/upstream/decorator.h"
#include "dns/upstream/dialer.h"
#include "tls/tls_config.h"

namespace ombrix::net {
class TlsStream;
}

namespace ombrix::dns {

class DoTConnection;

class DoTClient final : public DnsClient, public std::enable_shared_from_this<DoTClient> {
 public:
  // Connections in service per upstream.
  static constexpr size_t kMaxConnections = 4;
  // Queries in flight on every open connection before another one is opened.
  static constexpr int kBusyThreshold = 16;

  DoTClient(std::string host, std::string port, net::DialerPtr dialer, bool skip_cert_verify,
            std::string name_cert_verify, bool disable_reuse);
  // Closes the connections.
  ~DoTClient() override;

  // "tls://8.8.4.4:853", "tls://[2001:db8::1]:853"
  std::string Address() const override;
  asio::awaitable<MsgResult> ExchangeContext(async::Context ctx, ConstMsgPtr query) override;
  // Takes every connection out of service: idle ones are closed at once, busy ones once their
  // queries are done. Nothing with disable-reuse.
  void ResetConnection() override;
  // The connections may lead nowhere now: every one is taken out of service (idle ones closed at
  // once, busy ones once their queries are done), so that the next query opens a fresh one.
  void NetworkChanged() override { ResetConnection(); }
  void Close() { ResetConnection(); }

  // For whoever watches the network: closes the connections that carry no query now and returns
  // how many; busy ones stay.
  size_t CloseIdleConnections();
  // Takes `conn` out of service and closes it now; the queries in flight on it fail with `why` and
  // are retried once on another connection (when it had answered before).
  void Replace(const std::shared_ptr<DoTConnection>& conn, Error why);
  // The connections in service, for the above.
  std::vector<std::shared_ptr<DoTConnection>> Connections() const;

  const std::string& Host() const { return host_; }
  const tls::TlsConfig& TlsConfig() const { return *tls_config_; }

  // What the client has done so far, for tests and benchmarks.
  struct Stats {
    int dials = 0;       // new connections opened (TCP)
    int handshakes = 0;  // TLS handshakes completed
    int resumed = 0;     // of them, resumed sessions
    int retried = 0;     // queries sent again after their connection failed
  };
  Stats GetStats() const;
  // Connections in service (idle or busy).
  size_t Open() const;
  // The per-exchange limit (also the handshake's); only tests shorten it.
  void SetExchangeTimeoutForTest(std::chrono::milliseconds limit) { timeout_ = limit; }

 private:
  friend class DoTConnection;
  using ConnPtr = std::shared_ptr<DoTConnection>;

  static asio::awaitable<void> Run(std::shared_ptr<DoTClient> self, async::Context ctx, ConstMsgPtr query,
                                   async::OneShot<MsgResult> slot);
  static asio::awaitable<MsgResult> RunOnce(std::shared_ptr<DoTClient> self, async::Context ctx,
                                            ConstMsgPtr query);
  // A new connection: `ctx` governs the connect, `handshake_ctx` the TLS handshake; the exchange
  // limit bounds the handshake too.
  asio::awaitable<Result<std::shared_ptr<net::TlsStream>>> DialContext(const async::Context& ctx,
                                                                       const async::Context& handshake_ctx);
  // A connection for one more query, counted as in flight on it; `dial` is set when the caller
  // made it and must open it.
  ConnPtr Pick(const asio::any_io_executor& here, bool& dial);
  // The query counted by Pick is done. Called on the connection's executor.
  void Release(const ConnPtr& conn);
  // Out of service (no new queries); closed once nothing is in flight. Any thread.
  void Retire(const ConnPtr& conn);
  // Out of the set only (the connection failed and closes itself).
  void Forget(DoTConnection* conn);

  std::string host_;
  std::string port_;
  std::string address_;  // host and port joined
  net::DialerPtr dialer_;
  bool skip_cert_verify_;
  std::string name_cert_verify_;
  bool disable_reuse_;
  std::shared_ptr<const tls::TlsConfig> tls_config_;
  std::chrono::milliseconds timeout_ = std::chrono::seconds(5);

  // Guards the set and every connection's in-flight count and retired mark.
  mutable std::mutex access_;
  std::vector<ConnPtr> connections_;  // in service

  std::atomic<int> dials_{0}, handshakes_{0}, resumed_{0}, retried_{0};
};

// Each query on a connection of its own, closed after the answer.
inline constexpr ParamRule kDisableReuseParam{"disable-reuse"};

// `addr` is host:port as the nameserver syntax produces it; reads skip-cert-verify,
// name-cert-verify and disable-reuse from `params`.
std::shared_ptr<DoTClient> NewDoTClient(const std::string& addr, const ResolverHandle& resolver,
                                        const std::map<std::string, std::string>& params);

}  // namespace ombrix::dns
