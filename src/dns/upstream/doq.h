// DNS over QUIC (RFC 9250): one QUIC connection per upstream shared by every query, one
// bidirectional stream per query, reopened when it fails in a way a new connection can cure.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "async/one_creator.h"
#include "dns/upstream/client.h"
#include "dns/upstream/dialer.h"
#include "dns/upstream/quic_settings.h"
#include "net/quic_conn.h"
#include "tls/tls_config.h"

namespace ombrix::dns {

class DnsOverQuic final : public DnsClient {
 public:
  // Application error codes of RFC 9250.
  static constexpr uint64_t kDoqNoError = 0;
  static constexpr uint64_t kDoqInternalError = 1;
  static constexpr uint64_t kDoqRequestCancelled = 3;

  DnsOverQuic(std::string addr, net::DialerPtr dialer, bool skip_cert_verify, std::string name_cert_verify);
  // Closes the connection (code 0) when the client is dropped.
  ~DnsOverQuic() override;

  // host:port, without a scheme.
  std::string Address() const override { return "quic://" + addr_; }
  asio::awaitable<MsgResult> ExchangeContext(async::Context ctx, ConstMsgPtr query) override;
  // Closes the connection, if any, with code 0.
  Error Close();
  // The connection is taken out of service: the next query opens a new one; it closes (code 0)
  // once the queries it carries are done.
  void NetworkChanged() override;

  // For tests: the QUIC settings, and the connection in use (none before the first query).
  QuicConfigHolder& QuicConfigForTest() { return quic_config_; }
  net::QuicConnPtr ConnectionForTest() const;

 private:
  struct Attempt {
    MsgPtr msg;
    Error err;
    net::QuicConnPtr conn;  // the connection the attempt ran on, when it got one
    bool acked = false;     // the server acknowledged the query
  };
  // With `watch`, a query that the server has not acknowledged within net::SignOfLifeWait ends
  // with net::ErrNoSignOfLife.
  asio::awaitable<Attempt> ExchangeQuic(async::Context ctx, const dnsmsg::Message& query, bool watch);
  // With `replace`, that connection is taken out of service (code 0, once its streams are done)
  // and a new one opened, unless another query replaced it already.
  asio::awaitable<Result<net::QuicConnPtr>> GetConnection(async::Context ctx,
                                                          const net::QuicConnPtr& replace = {});
  asio::awaitable<Result<net::QuicConnPtr>> OpenConnection(async::Context ctx);
  bool HasConnection() const;
  // Closes `failed` (code 1 with an error, 0 without) if it is still the connection in use.
  void CloseConnWithError(const net::QuicConnPtr& failed, const Error& err);

  std::string addr_;
  net::DialerPtr dialer_;
  bool skip_cert_verify_;
  std::string name_cert_verify_;
  QuicConfigHolder quic_config_;
  std::shared_ptr<tls::SessionCache> sessions_ = std::make_shared<tls::SessionCache>();

  // While a connection is being opened, later queries wait for it instead of opening their own.
  async::OneCreator<net::QuicConnPtr> conn_;
};

// `addr` is host:port as the nameserver syntax gives it.
std::shared_ptr<DnsOverQuic> NewDoQ(const std::string& addr, const ResolverHandle& resolver,
                                    const std::map<std::string, std::string>& params);

}  // namespace ombrix::dns
