// The plain DNS upstream over UDP or TCP: one connection per query, one switch from UDP to TCP
// when the reply comes back truncated.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "dns/upstream/client.h"
#include "dns/upstream/dialer.h"

namespace ombrix::dns {

class Client final : public DnsClient {
 public:
  Client(std::string host, std::string port, net::DialerPtr dialer, std::string schema);

  // "udp://8.8.8.8:53", "tcp://[2001:db8::1]:53"
  std::string Address() const override;
  asio::awaitable<MsgResult> ExchangeContext(async::Context ctx, ConstMsgPtr query) override;

  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }
  const std::string& Schema() const { return schema_; }

  // The per-exchange limit; only tests shorten it.
  void SetExchangeTimeoutForTest(std::chrono::milliseconds limit) { timeout_ = limit; }

 private:
  std::string host_;
  std::string port_;
  net::DialerPtr dialer_;
  std::string schema_;
  std::string address_;  // host and port joined once, for every dial
  std::chrono::milliseconds timeout_ = std::chrono::seconds(5);
};

// `addr` is host:port as the nameserver syntax produces it; `netType` "tcp..." selects TCP, anything
// else UDP. `params` belongs to the decorators and is not read here.
std::shared_ptr<Client> NewClient(const std::string& addr, const ResolverHandle& resolver,
                                  const std::string& net_type,
                                  const std::map<std::string, std::string>& params);

}  // namespace ombrix::dns
