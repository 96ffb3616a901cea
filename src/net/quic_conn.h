// One QUIC client connection on ngtcp2 and GnuTLS over an Asio UDP socket. What runs on its
// streams (raw DNS streams, HTTP/3) is a QuicApplication plugged into it.
//
// A connection lives on the executor of the socket it was given. Everything except the calls
// marked thread-safe must run there; callers elsewhere hop over with Run().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "async/context.h"
#include "common/result.h"
#include "net/quic_config.h"
#include "net/quic_error.h"
#include "tls/tls_config.h"

namespace ombrix::net {

class QuicConn;

// What runs on the streams. Every call comes on the connection's executor; a non-zero return
// from an On* callback fails the connection.
class QuicApplication {
 public:
  virtual ~QuicApplication() = default;

  virtual int OnStreamData(int64_t id, std::span<const uint8_t> data, bool fin) = 0;
  virtual int OnAckedStreamData(int64_t id, uint64_t n) = 0;
  virtual int OnStreamClose(int64_t id, bool has_app_code, uint64_t app_code) = 0;
  virtual int OnStreamReset(int64_t id, uint64_t app_code) = 0;
  virtual int OnStopSending(int64_t id, uint64_t app_code) = 0;
  virtual int OnExtendMaxStreamData(int64_t id) = 0;
  // The peer granted more bidirectional streams.
  virtual void OnStreamsAvailable() = 0;
  // The handshake finished (after a rejected 0-RTT: after OnEarlyDataRejected).
  virtual void OnHandshakeCompleted() {}
  // The server refused 0-RTT: every stream opened so far is gone; open them again and send
  // their data from the start. An error fails the connection.
  virtual Error OnEarlyDataRejected() = 0;
  // The next stream data to send: sets `id` (-1: nothing) and `fin`, fills `vec`, returns the count.
  virtual size_t NextWrite(int64_t* id, bool* fin, std::span<ngtcp2_vec> vec) = 0;
  // `n` bytes of what NextWrite offered for `id` went into a packet (with the FIN when all did).
  virtual void WriteConsumed(int64_t id, size_t n, bool fin_sent) = 0;
  // The stream cannot take more data now (flow control) or any more (closed for writing).
  virtual void WriteBlocked(int64_t id) = 0;
  // The connection is gone for good; `err` says why.
  virtual void OnConnectionClosed(const Error& err) = 0;
  // Whether any stream is still in use by a caller (see QuicConn::CloseWhenIdle).
  virtual bool Busy() const = 0;
};

// Observable facts about one connection, for logs, tests and benchmarks.
struct QuicConnInfo {
  bool handshake_done = false;
  bool resumed = false;          // the TLS session was resumed from a ticket
  bool early_data_sent = false;  // 0-RTT keys were installed and the application could send
  bool early_data_rejected = false;
  bool token_sent = false;  // an address-validation token from an earlier connection went out
};

class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  using AppFactory = std::function<std::unique_ptr<QuicApplication>(QuicConn&)>;

  struct DialOptions {
    asio::ip::udp::endpoint peer;
    // Completed by tls::GetTlsConfig: server name, ALPN, certificate check, and the session cache
    // that carries tickets (and the server's transport parameters, for 0-RTT) to later connections.
    std::shared_ptr<const tls::TlsConfig> tls;
    QuicConfigPtr config;
    // Return as soon as 0-RTT keys are in place (when a session ticket allows it) instead of
    // after the handshake.
    bool early = false;
  };

  // Dials `peer` over `sock`, which the connection owns from now on (it closes it when it ends).
  // Returns after the handshake, or at once with 0-RTT. The end of ctx aborts the dial only.
  static asio::awaitable<Result<std::shared_ptr<QuicConn>>> Dial(async::Context ctx,
                                                                 asio::ip::udp::socket sock, DialOptions opts,
                                                                 AppFactory app);

  QuicConn(asio::ip::udp::socket sock, DialOptions opts);
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // Thread-safe.
  const asio::any_io_executor& get_executor() const { return ex_; }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // Closes with an application error code, from any thread (posted). Idempotent.
  void CloseSoon(uint64_t app_code, std::string reason = {});
  // Closes once no stream is in use any more (at once when none is), from any thread: a
  // connection taken out of service finishes the queries it carries undisturbed.
  void CloseWhenIdle(uint64_t app_code);
  // Runs `aw` on the connection's executor and resumes the caller on its own.
  template <class T>
  asio::awaitable<T> Run(asio::awaitable<T> aw) {
    // co_spawn wants a default-constructible result; Result<T> is not.
    auto r = co_await asio::co_spawn(ex_, Optional(std::move(aw)), asio::use_awaitable);
    co_return std::move(*r);
  }

  // On the connection's executor.
  QuicApplication& App() { return *app_; }
  ngtcp2_conn* Raw() { return conn_; }
  const Error& Err() const { return err_; }
  const QuicConnInfo& Info() const { return info_; }
  const std::string& ServerKey() const { return server_key_; }
  // Sends what is pending, soon (coalesces many calls into one pass).
  void ScheduleWrite();
  // The application consumed `n` bytes of stream `id`: the peer may send that much more.
  void ExtendStreamWindow(int64_t id, size_t n);
  // Resets the stream in both directions with `app_code`.
  void ShutdownStream(int64_t id, uint64_t app_code);
  void Close(uint64_t app_code, std::string_view reason = {});
  // The application has no stream in use any more.
  void OnAppIdle();
  // Completes when the handshake finished or the connection ended (check Err()).
  asio::awaitable<void> WaitHandshake();

 private:
  template <class T>
  static asio::awaitable<std::optional<T>> Optional(asio::awaitable<T> aw) {
    co_return co_await std::move(aw);
  }
  Error Init(const AppFactory& app);
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> TimerLoop();
  void Feed(const uint8_t* data, size_t n);
  void Flush();
  void UpdateTimer();
  void Send(const uint8_t* data, size_t n);
  // Ends the connection with `err`; sends CONNECTION_CLOSE when `ccerr` is given.
  void Finish(Error err, const ngtcp2_connection_close_error* ccerr);
  void FailWithLibError(int liberr, std::string_view what);
  Error PeerCloseError();
  void SaveSession();

  // ngtcp2 and GnuTLS callbacks.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);
  static int OnHandshakeCompleted(ngtcp2_conn*, void* user);
  static int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                              size_t n, void* user, void* stream_user);
  static int OnAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t n, void* user, void*);
  static int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*);
  static int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t code, void* user, void*);
  static int OnStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*);
  static int OnExtendMaxStreams(ngtcp2_conn*, uint64_t max, void* user);
  static int OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t max, void* user, void*);
  static int OnNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* user);
  static int OnStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
  static int OnTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* user);
  static int OnNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
  static void Rand(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*);
  static int OnTicket(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming,
                      const gnutls_datum_t* msg);

  asio::any_io_executor ex_;
  asio::ip::udp::socket sock_;
  asio::steady_timer timer_;
  asio::steady_timer handshake_signal_;
  DialOptions opts_;
  std::string server_key_;  // identifies the server in the token store and the session cache
  std::string token_;       // kept alive for ngtcp2 during the dial
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage path_{};
  ngtcp2_conn* conn_ = nullptr;
  tls::Session session_;
  gnutls_session_t tls_ = nullptr;  // session_'s
  std::unique_ptr<QuicApplication> app_;
  QuicConnInfo info_;
  Error err_;
  std::atomic<bool> closed_{false};
  std::optional<uint64_t> close_when_idle_;
  bool write_scheduled_ = false;
  bool early_attempted_ = false;
  bool reject_pending_ = false;
  bool stateless_reset_ = false;
  bool in_flush_ = false;
};

using QuicConnPtr = std::shared_ptr<QuicConn>;

// The ngtcp2 clock: nanoseconds of the steady clock.
uint64_t QuicNow();

}  // namespace ombrix::net
