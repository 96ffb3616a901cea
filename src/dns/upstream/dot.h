// DNS over TLS (RFC 7858): length-prefixed messages over TLS connections kept in a pool of up to
// eight idle ones, newest reused first, so most queries pay no TCP or TLS handshake. New
// connections resume the last TLS session of this upstream where the server allows it.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/deque.h"
#include "dns/upstream/client.h"
#include "dns/upstream/dialer.h"
#include "tls/tls_config.h"

namespace ombrix::net {
class TlsStream;
}

namespace ombrix::dns {

class DoTClient final : public DnsClient, public std::enable_shared_from_this<DoTClient> {
 public:
  static constexpr size_t kMaxIdle = 8;

  DoTClient(std::string host, std::string port, net::DialerPtr dialer, bool skip_cert_verify,
            std::string name_cert_verify, bool disable_reuse);
  // Closes the pooled connections.
  ~DoTClient() override;

  // "tls://8.8.4.4:853", "tls://[2001:db8::1]:853"
  std::string Address() const override;
  asio::awaitable<MsgResult> ExchangeContext(async::Context ctx, ConstMsgPtr query) override;
  // Empties the pool; the connections are closed in the background. Nothing with disable-reuse.
  void ResetConnection() override;
  void Close() { ResetConnection(); }

  const std::string& Host() const { return host_; }
  const tls::TlsConfig& TlsConfig() const { return *tls_config_; }

  // What the client has done so far, for tests and benchmarks.
  struct Stats {
    int dials = 0;       // new connections opened (TCP)
    int handshakes = 0;  // TLS handshakes completed
    int resumed = 0;     // of them, resumed sessions
  };
  Stats GetStats() const;
  size_t Idle() const;
  // The per-exchange limit (also the handshake's); only tests shorten it.
  void SetExchangeTimeoutForTest(std::chrono::milliseconds limit) { timeout_ = limit; }

 private:
  using Conn = std::shared_ptr<net::TlsStream>;
  struct Outcome;

  static asio::awaitable<void> Run(std::shared_ptr<DoTClient> self, async::Context ctx, ConstMsgPtr query,
                                   async::OneShot<MsgResult> slot);
  asio::awaitable<Result<Conn>> DialContext(const async::Context& ctx);
  Conn TakeIdle();
  void PutIdle(Conn conn);

  std::string host_;
  std::string port_;
  std::string address_;  // host and port joined
  net::DialerPtr dialer_;
  bool skip_cert_verify_;
  std::string name_cert_verify_;
  bool disable_reuse_;
  std::shared_ptr<const tls::TlsConfig> tls_config_;
  std::chrono::milliseconds timeout_ = std::chrono::seconds(5);

  mutable std::mutex access_;
  common::Deque<Conn> connections_;  // idle, oldest at the front

  std::atomic<int> dials_{0}, handshakes_{0}, resumed_{0};
};

// `addr` is host:port as the nameserver syntax produces it; reads skip-cert-verify,
// name-cert-verify and disable-reuse from `params`.
std::shared_ptr<DoTClient> NewDoTClient(const std::string& addr, const ResolverHandle& resolver,
                                        const std::map<std::string, std::string>& params);

}  // namespace ombrix::dns
