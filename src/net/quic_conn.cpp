/*
 * Drives a client QUIC connection with ngtcp2 and GnuTLS over an unconnected UDP socket that talks
 * to a single peer. Dial builds the object, Init sets up ngtcp2, the TLS session and the
 * application, and then ReadLoop and TimerLoop are spawned on ex_. Received datagrams go through
 * Feed into ngtcp2. Flush pulls stream data from the application, sends packets and re-arms the
 * timer. Finish is the single way to close: it may send a CONNECTION_CLOSE, stores the error,
 * closes the socket, wakes the waiters and tells the application. Static callbacks get the
 * QuicConn back from ngtcp2's user pointer and mostly forward to app_.
 */
#include "net/quic_conn.h"

#include <array>
#include <chrono>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>

#include "common/strings.h"

namespace ombrix::net {

namespace {

// Awaiting with as_tuple hands back the error code instead of throwing, so the cancellations that
// Finish causes end the loops quietly.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// TLS 1.3 only, without the middlebox compatibility mode that QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Receive windows: enough for many DNS messages in flight, small enough to bound buffering.
constexpr uint64_t kStreamWindow = 256 * 1024;
constexpr uint64_t kConnWindow = 4 * 1024 * 1024;

uint64_t Nanos(std::chrono::milliseconds d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Copies the endpoint's raw sockaddr into ngtcp2's address. ep.size() gives the right length for
// IPv4 or IPv6.
void SetAddr(ngtcp2_addr& a, const asio::ip::udp::endpoint& ep) {
  ngtcp2_addr_copy_byte(&a, reinterpret_cast<const ngtcp2_sockaddr*>(ep.data()),
                        static_cast<ngtcp2_socklen>(ep.size()));
}

// The server's transport parameters are kept beside its ticket, under the ticket's key and this.
constexpr const char* kParamsSuffix = "|transport-params";

}  // namespace

// ngtcp2 timestamps are steady_clock nanoseconds. UpdateTimer turns ngtcp2's expiry back into a
// steady_timer time point on the same clock, so both must keep using this clock.
uint64_t QuicNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

QuicConn::QuicConn(asio::ip::udp::socket sock, DialOptions opts)
    : ex_(sock.get_executor()),
      sock_(std::move(sock)),
      timer_(ex_),
      handshake_signal_(ex_, asio::steady_timer::time_point::max()),
      opts_(std::move(opts)) {
  // The key has the form "name|host:port" followed by "|proto" for each ALPN protocol. Tokens,
  // session tickets and stored transport parameters are all filed under it, so a change to any
  // part starts fresh entries.
  server_key_ = opts_.tls->server_name + "|" +
                JoinHostPort(opts_.peer.address().to_string(), std::to_string(opts_.peer.port()));
  for (const auto& a : opts_.tls->next_protos) server_key_ += "|" + a;
}

QuicConn::~QuicConn() {
  // ngtcp2 goes first: it still refers to the TLS session.
  if (conn_) ngtcp2_conn_del(conn_);
}

asio::awaitable<Result<std::shared_ptr<QuicConn>>> QuicConn::Dial(async::Context ctx,
                                                                  asio::ip::udp::socket sock,
                                                                  DialOptions opts, AppFactory app) {
  auto c = std::make_shared<QuicConn>(std::move(sock), std::move(opts));
  // On an Init failure Finish still runs, which closes the socket and, if the application was
  // already made, tells it.
  if (Error e = c->Init(app)) {
    c->Finish(e, nullptr);
    co_return e;
  }
  asio::co_spawn(c->ex_, c->ReadLoop(), asio::detached);
  asio::co_spawn(c->ex_, c->TimerLoop(), asio::detached);
  c->Flush();
  // When 0-RTT was asked for and the first Flush actually installed early keys, the caller gets
  // the connection before the handshake ends.
  if (c->opts_.early && c->info_.early_data_sent && !c->closed_) co_return c;

  std::weak_ptr<QuicConn> weak = c;
  // The registration lasts until Dial returns. A context that ends before the handshake posts a
  // Finish onto ex_, which wakes WaitHandshake. The weak pointer keeps the callback from holding
  // the connection alive.
  auto reg = ctx.OnDone([weak, ctx] {
    if (auto s = weak.lock()) {
      asio::post(s->ex_, [s, ctx] {
        if (!s->info_.handshake_done) s->Finish(Error::Wrap("quic dial", ctx.Err()), nullptr);
      });
    }
  });
  co_await c->WaitHandshake();
  // closed_ here means Finish ran, because of a failure or the context ending, so the error it
  // stored is returned.
  if (c->closed_) co_return c->err_;
  co_return c;
}

Error QuicConn::Init(const AppFactory& app) {
  std::error_code ec;
  // Non-blocking mode is needed because ReadLoop drains extra datagrams with synchronous
  // receive_from calls.
  sock_.non_blocking(true, ec);
  auto local = sock_.local_endpoint(ec);
  if (ec) return Error::FromCode(ec, "quic: " + ec.message());
  // An unspecified local address stands for whatever the kernel picks; ngtcp2 only needs the
  // path to stay the same for the connection's life.
  ngtcp2_path_storage_zero(&path_);
  SetAddr(path_.path.local, local);
  SetAddr(path_.path.remote, opts_.peer);

  const QuicConfig& cfg = *opts_.config;
  // The crypto callbacks come from ngtcp2's GnuTLS helpers. The rest are this class's statics,
  // which reach back to this object through the user pointer passed to ngtcp2_conn_client_new.
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = OnNewConnectionId;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAckedStreamData;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.stream_stop_sending = OnStopSending;
  cb.extend_max_local_streams_bidi = OnExtendMaxStreams;
  cb.extend_max_stream_data = OnExtendMaxStreamData;
  cb.recv_new_token = OnNewToken;
  cb.recv_stateless_reset = OnStatelessReset;
  cb.recv_tx_key = OnTxKey;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = QuicNow();
  settings.handshake_timeout = Nanos(cfg.handshake_timeout);
  settings.max_tx_udp_payload_size = cfg.initial_packet_size;
  // A stored token is popped, so each is used once. It is held in the member token_, which
  // settings.token points into, and token_sent records that one was offered.
  if (cfg.tokens) {
    if (auto t = cfg.tokens->Pop(server_key_)) {
      token_ = std::move(*t);
      settings.token.base = reinterpret_cast<uint8_t*>(token_.data());
      settings.token.len = token_.size();
      info_.token_sent = true;
    }
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Receive windows are 256 KiB per stream and 4 MiB for the connection. They grow as the
  // application consumes data, through ExtendStreamWindow.
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = cfg.max_incoming_bidi_streams;
  params.initial_max_streams_uni = cfg.max_incoming_uni_streams;
  params.max_idle_timeout = Nanos(cfg.idle_timeout);

  ngtcp2_cid dcid, scid;
  // Random initial connection IDs: 18 bytes for the destination and 17 for the source.
  dcid.datalen = 18;
  scid.datalen = 17;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
    return Error::New("quic: no random bytes");
  }
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return Error::New(std::string("quic: ") + ngtcp2_strerror(rv));
  // A zero keep-alive leaves keep-alive probes off.
  if (cfg.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, Nanos(cfg.keep_alive));

  // TLS. Early data is offered only when the caller wants 0-RTT and a ticket (with the server's
  // transport parameters, which bound what 0-RTT may send) is at hand.
  const auto& cache = opts_.tls->session_cache;
  ngtcp2_transport_params early_params;
  bool early = false;
  std::string tp;  // early_params may point into it
  // 0-RTT needs both a ticket under server_key_ and transport parameters under the suffixed key
  // that decode cleanly. Without both, early stays false and no early data is offered.
  if (opts_.early && cache && !cache->Get(server_key_).empty()) {
    tp = cache->Get(server_key_ + kParamsSuffix);
    early = !tp.empty() &&
            ngtcp2_decode_transport_params(&early_params, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                           reinterpret_cast<const uint8_t*>(tp.data()), tp.size()) == 0;
  }
  tls::SessionOptions so;
  so.priority = kPriority;
  so.resume_key = server_key_;
  // NO_END_OF_EARLY_DATA is set because QUIC does not carry the TLS EndOfEarlyData message.
  if (early) so.init_flags = GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  auto session = tls::NewClientSession(*opts_.tls, so);
  if (!session) return session.error();
  session_ = std::move(*session);
  tls_ = session_.Get();
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return Error::New("quic: tls: configure");
  conn_ref_.get_conn = GetConn;
  conn_ref_.user_data = this;
  // ngtcp2's crypto helpers find the connection from the TLS session through conn_ref_ and
  // GetConn, so conn_ref_ has to live as long as the session.
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (cache) {
    // A post-hook on each NewSessionTicket calls SaveSession, which stores the ticket and the
    // transport parameters beside it.
    gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, OnTicket);
  }
  if (early) {
    // The remembered server limits bound what 0-RTT may send. early_attempted_ lets
    // OnHandshakeCompleted check whether the server accepted the early data.
    ngtcp2_conn_set_early_remote_transport_params(conn_, &early_params);
    early_attempted_ = true;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // The application is created last, after conn_ and TLS are configured.
  app_ = app(*this);
  return {};
}

asio::awaitable<void> QuicConn::ReadLoop() {
  // self keeps the connection alive for as long as the loop runs.
  auto self = shared_from_this();
  std::array<uint8_t, 65536> buf;
  asio::ip::udp::endpoint from;
  while (!closed_) {
    // Finish closes the socket, so a pending receive ends with operation_aborted, or closed_ is
    // seen just after.
    auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, kAsTuple);
    if (closed_) break;
    if (ec) {
      // A connected peer's ICMP errors do not reach an unconnected socket; anything else is fatal.
      if (ec == asio::error::operation_aborted) break;
      Finish(Error::FromCode(ec, "quic: read: " + ec.message()), nullptr);
      break;
    }
    // Datagrams from anyone but the peer are not ours to interpret.
    if (from == opts_.peer) Feed(buf.data(), n);
    // Take what else has arrived before answering, so one pass of writes covers it all.
    for (int i = 0; i < 64 && !closed_; ++i) {
      std::error_code rec;
      if (sock_.available(rec) == 0 || rec) break;
      n = sock_.receive_from(asio::buffer(buf), from, 0, rec);
      if (rec) break;
      if (from == opts_.peer) Feed(buf.data(), n);
    }
    if (!closed_) Flush();
  }
}

asio::awaitable<void> QuicConn::TimerLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    co_await timer_.async_wait(kAsTuple);
    if (closed_) break;
    // A timer that fired while ngtcp2's expiry moved later just loops and waits again. UpdateTimer
    // has already set the new time.
    if (QuicNow() < ngtcp2_conn_get_expiry(conn_)) continue;  // moved meanwhile
    int rv = ngtcp2_conn_handle_expiry(conn_, QuicNow());
    // An idle close and a handshake timeout get their own QUIC error codes and send no
    // CONNECTION_CLOSE. Other library errors close with a transport error.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      Finish(QuicError(QuicErrc::kIdleTimeout, "timeout: no recent network activity"), nullptr);
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      Finish(QuicError(QuicErrc::kHandshakeTimeout, "timeout: handshake did not complete in time"), nullptr);
    } else if (rv != 0) {
      FailWithLibError(rv, "timer");
    } else {
      // A handled expiry usually leaves packets to send, such as retransmissions or probes, and
      // Flush also re-arms the timer.
      Flush();
    }
  }
}

void QuicConn::Feed(const uint8_t* data, size_t n) {
  if (closed_) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, data, n, QuicNow());
  if (rv == 0) {
    // OnHandshakeCompleted only sets reject_pending_. Once read_pkt has returned, outside ngtcp2's
    // callbacks, the application is told of the rejection and then of the completed handshake. If
    // it fails to re-queue, the connection closes.
    if (reject_pending_) {
      reject_pending_ = false;
      if (Error e = app_->OnEarlyDataRejected()) {
        Finish(e, nullptr);
        return;
      }
      app_->OnHandshakeCompleted();
    }
    return;
  }
  // Closing or draining means the peer closed or reset the connection, so no CONNECTION_CLOSE of
  // ours is sent (null).
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    Finish(PeerCloseError(), nullptr);
  } else if (rv == NGTCP2_ERR_DISCARD_PKT) {
    // A datagram that is not a packet of this connection: garbage is dropped, not fatal.
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    // The message prefers a certificate verification failure, then the TLS alert's name, then a
    // generic text. The alert is echoed in our CONNECTION_CLOSE.
    std::string text;
    if (gnutls_session_get_verify_cert_status(tls_) != 0) {
      text = tls::HandshakeError(tls_, GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR).Text();
    } else if (uint8_t alert = ngtcp2_conn_get_tls_alert(conn_)) {
      text = std::string("tls: ") + gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    } else {
      text = "tls: handshake failed";
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_),
                                                                nullptr, 0);
    Finish(QuicError(QuicErrc::kHandshakeFailed, text), &cc);
  } else {
    FailWithLibError(rv, "read");
  }
}

Error QuicConn::PeerCloseError() {
  // stateless_reset_ is set by OnStatelessReset during read_pkt, before the draining result
  // reaches Feed.
  if (stateless_reset_) return QuicError(QuicErrc::kStatelessReset, "received a stateless reset");
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  std::string_view reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  // An idle close reported by the peer maps to the same idle-timeout error as a local one.
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
    return QuicError(QuicErrc::kIdleTimeout, "timeout: no recent network activity");
  }
  // Any other close carries the peer's code and reason, and the frame type marks it as application
  // or transport.
  return CloseError(cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, cc.error_code, true,
                    reason);
}

void QuicConn::FailWithLibError(int liberr, std::string_view what) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  Finish(QuicError(QuicErrc::kTransportError, fmt::format("quic: {}: {}", what, ngtcp2_strerror(liberr))),
         &cc);
}

void QuicConn::ScheduleWrite() {
  // Requests are coalesced: one posted Flush serves every call made before it runs. During a Flush
  // nothing is posted, because its loop writes until ngtcp2 has nothing more.
  if (write_scheduled_ || closed_ || in_flush_) return;
  write_scheduled_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->write_scheduled_ = false;
    self->Flush();
  });
}

void QuicConn::Flush() {
  if (closed_ || !conn_ || in_flush_) return;
  in_flush_ = true;
  std::array<uint8_t, 1500> pkt;
  // Packets are capped at 1500 bytes or the path's current maximum payload, whichever is smaller.
  const size_t max = std::min(pkt.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  // Stream data is offered only after the handshake or once 0-RTT keys exist. Before that, cnt is
  // 0 and id is -1, so only handshake packets go out.
  const bool can_send_streams = info_.handshake_done || info_.early_data_sent;
  std::array<ngtcp2_vec, 16> vec;
  for (;;) {
    int64_t id = -1;
    bool fin = false;
    size_t cnt = can_send_streams ? app_->NextWrite(&id, &fin, vec) : 0;
    // MORE lets ngtcp2 pack frames from several streams into one packet. It then returns
    // NGTCP2_ERR_WRITE_MORE while the packet still has room.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize consumed = -1;
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_writev_stream(conn_, &path_.path, &pi, pkt.data(), max, &consumed, flags, id,
                                       vec.data(), cnt, QuicNow());
    if (n < 0) {
      // A stream that cannot take data now is reported to the application, and the loop asks again
      // so NextWrite can offer another stream.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        app_->WriteBlocked(id);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        size_t total = 0;
        for (size_t i = 0; i < cnt; ++i) total += vec[i].len;
        // FIN counts as sent only when every offered byte was taken. For example, 100 of 300 bytes
        // consumed with fin set reports fin as false.
        app_->WriteConsumed(id, static_cast<size_t>(consumed), fin && static_cast<size_t>(consumed) == total);
        continue;
      }
      in_flush_ = false;
      FailWithLibError(static_cast<int>(n), "write");
      return;
    }
    if (consumed >= 0) {
      size_t total = 0;
      for (size_t i = 0; i < cnt; ++i) total += vec[i].len;
      app_->WriteConsumed(id, static_cast<size_t>(consumed), fin && static_cast<size_t>(consumed) == total);
    }
    // n == 0 means ngtcp2 has nothing more to send now, which ends the loop.
    if (n == 0) break;
    Send(pkt.data(), static_cast<size_t>(n));
    if (closed_) break;
  }
  in_flush_ = false;
  // Each Flush re-arms the timer, because writing changes ngtcp2's expiry.
  UpdateTimer();
}

void QuicConn::Send(const uint8_t* data, size_t n) {
  std::error_code ec;
  sock_.send_to(asio::buffer(data, n), opts_.peer, 0, ec);
  // A full send buffer drops the packet; loss recovery sends it again.
}

void QuicConn::UpdateTimer() {
  if (closed_) return;
  uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    return;
  }
  // UINT64_MAX means no deadline. Any other expiry is a QuicNow timestamp and converts straight
  // into a steady_timer time point.
  auto at = asio::steady_timer::time_point(std::chrono::nanoseconds(expiry));
  // expires_at cancels a pending wait, so it is called only when the time actually changes.
  // TimerLoop then waits again.
  if (timer_.expiry() != at) timer_.expires_at(at);
}

void QuicConn::ExtendStreamWindow(int64_t id, size_t n) {
  if (closed_ || n == 0) return;
  // The stream window and the connection window both grow by the n bytes the application consumed.
  // The scheduled write carries the window update to the peer.
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  ScheduleWrite();
}

void QuicConn::ShutdownStream(int64_t id, uint64_t app_code) {
  if (closed_) return;
  ngtcp2_conn_shutdown_stream(conn_, id, app_code);
  ScheduleWrite();
}

void QuicConn::Close(uint64_t app_code, std::string_view reason) {
  if (closed_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(
      &cc, app_code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  // Sends an application CONNECTION_CLOSE with the given code and reason, and keeps the matching
  // local error.
  Finish(CloseError(true, app_code, false, reason), &cc);
}

void QuicConn::CloseSoon(uint64_t app_code, std::string reason) {
  // Runs Close on a later turn of ex_, outside the call that asked for it.
  asio::post(ex_, [self = shared_from_this(), app_code, reason = std::move(reason)] {
    self->Close(app_code, reason);
  });
}

void QuicConn::CloseWhenIdle(uint64_t app_code) {
  asio::post(ex_, [self = shared_from_this(), app_code] {
    if (self->closed_) return;
    // Stores the code so that OnAppIdle can close once the last request ends. An application that
    // is already idle is closed at once.
    self->close_when_idle_ = app_code;
    if (!self->app_->Busy()) self->Close(app_code);
  });
}

void QuicConn::OnAppIdle() {
  // Posted: the application may report idleness from inside one of ngtcp2's callbacks.
  if (!close_when_idle_ || closed_) return;
  asio::post(ex_, [self = shared_from_this()] {
    // Busy is checked again after the post, because new work may have started in the meantime.
    if (!self->closed_ && !self->app_->Busy()) self->Close(*self->close_when_idle_);
  });
}

// handshake_signal_ is set never to expire. OnHandshakeCompleted and Finish cancel it to wake the
// wait loop, which checks its condition again.
asio::awaitable<void> QuicConn::WaitHandshake() {
  auto self = shared_from_this();
  while (!info_.handshake_done && !closed_) co_await handshake_signal_.async_wait(kAsTuple);
}

void QuicConn::Finish(Error err, const ngtcp2_connection_close_error* ccerr) {
  if (closed_) return;
  // A CONNECTION_CLOSE is written only when a close error is given and ngtcp2 is not already
  // closing or draining, for example after the peer's own close.
  if (ccerr && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::array<uint8_t, 1500> pkt;
    ngtcp2_pkt_info pi{};
    auto n =
        ngtcp2_conn_write_connection_close(conn_, &path_.path, &pi, pkt.data(), pkt.size(), ccerr, QuicNow());
    if (n > 0) Send(pkt.data(), static_cast<size_t>(n));
  }
  err_ = std::move(err);
  // closed_ is set before the socket and timers are torn down, so loops woken by those
  // cancellations see it and exit.
  closed_.store(true, std::memory_order_release);
  std::error_code ec;
  sock_.close(ec);
  timer_.cancel();
  handshake_signal_.cancel();
  // The application learns the final error last, once the connection can no longer be used.
  if (app_) app_->OnConnectionClosed(err_);
}

void QuicConn::SaveSession() {
  const auto& cache = opts_.tls->session_cache;
  if (!cache || !conn_) return;
  tls::SaveSession(tls_, *opts_.tls, server_key_);
  // 0-RTT must respect the limits the server announced on this connection.
  const auto* p = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!p) return;
  std::array<uint8_t, 512> buf;
  auto n = ngtcp2_encode_transport_params(buf.data(), buf.size(),
                                          NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, p);
  // The parameters are stored only if they encode into 512 bytes. Without them, Init offers no
  // 0-RTT even when a ticket exists.
  if (n > 0)
    cache->Put(server_key_ + kParamsSuffix, std::string(reinterpret_cast<const char*>(buf.data()), n));
}

// Callbacks.

ngtcp2_conn* QuicConn::GetConn(ngtcp2_crypto_conn_ref* ref) {
  // user_data is the QuicConn that Init put into conn_ref_.
  return static_cast<QuicConn*>(ref->user_data)->conn_;
}

int QuicConn::OnHandshakeCompleted(ngtcp2_conn*, void* user) {
  auto* c = static_cast<QuicConn*>(user);
  c->info_.handshake_done = true;
  c->info_.resumed = gnutls_session_is_resumed(c->tls_) != 0;
  // GnuTLS does not tell ngtcp2 that the server refused our early data: find out here, drop what
  // was sent in 0-RTT and let the application send it again under the 1-RTT keys.
  if (c->early_attempted_ && c->info_.early_data_sent &&
      (gnutls_session_get_flags(c->tls_) & GNUTLS_SFLAGS_EARLY_DATA) == 0) {
    // ngtcp2_conn_early_data_rejected discards the 0-RTT stream state inside ngtcp2. The
    // application's notice waits until Feed, through reject_pending_.
    c->info_.early_data_rejected = true;
    if (ngtcp2_conn_early_data_rejected(c->conn_) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    c->reject_pending_ = true;
  } else {
    c->app_->OnHandshakeCompleted();
  }
  // Cancelling wakes WaitHandshake, and the signal is never armed again.
  c->handshake_signal_.cancel();
  return 0;
}

int QuicConn::OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                               size_t n, void* user, void*) {
  auto* c = static_cast<QuicConn*>(user);
  return c->app_->OnStreamData(id, {data, n}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
}

int QuicConn::OnAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t, uint64_t n, void* user, void*) {
  return static_cast<QuicConn*>(user)->app_->OnAckedStreamData(id, n);
}

int QuicConn::OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
  return static_cast<QuicConn*>(user)->app_->OnStreamClose(
      id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0, code);
}

int QuicConn::OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  return static_cast<QuicConn*>(user)->app_->OnStreamReset(id, code);
}

int QuicConn::OnStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*) {
  return static_cast<QuicConn*>(user)->app_->OnStopSending(id, code);
}

int QuicConn::OnExtendMaxStreams(ngtcp2_conn*, uint64_t, void* user) {
  auto* c = static_cast<QuicConn*>(user);
  if (c->app_) c->app_->OnStreamsAvailable();
  return 0;
}

int QuicConn::OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  return static_cast<QuicConn*>(user)->app_->OnExtendMaxStreamData(id);
}

int QuicConn::OnNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* user) {
  auto* c = static_cast<QuicConn*>(user);
  if (c->opts_.config->tokens) {
    // Each NEW_TOKEN is stored under server_key_, where Init of a later connection to the same
    // server pops it.
    c->opts_.config->tokens->Put(c->server_key_,
                                 std::string(reinterpret_cast<const char*>(token->base), token->len));
  }
  return 0;
}

int QuicConn::OnStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  static_cast<QuicConn*>(user)->stateless_reset_ = true;
  return 0;
}

int QuicConn::OnTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
  auto* c = static_cast<QuicConn*>(user);
  // Installed early transmit keys mean 0-RTT packets can carry stream data. Dial and Flush read
  // this flag.
  if (level == NGTCP2_CRYPTO_LEVEL_EARLY) c->info_.early_data_sent = true;
  return 0;
}

int QuicConn::OnNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  // New connection IDs and their stateless reset tokens are random bytes. A failing generator
  // fails the callback.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

void QuicConn::Rand(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, n);
}

int QuicConn::OnTicket(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  // The session pointer is the conn_ref_ set in Init, which leads back to the QuicConn.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  static_cast<QuicConn*>(ref->user_data)->SaveSession();
  return 0;
}

}  // namespace ombrix::net
