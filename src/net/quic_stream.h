// Plain bidirectional byte streams on a QUIC connection (DNS over QUIC): open, write with FIN,
// read, abort. Each stream keeps its own buffers and waiters, so ending one never touches another.
//
// Everything here runs on the connection's executor (see QuicConn::Run).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "async/context.h"
#include "common/result.h"
#include "net/quic_conn.h"

namespace ombrix::net {

class QuicStreamApp;

class QuicStream {
 public:
  struct State;
  QuicStream(QuicConnPtr conn, std::shared_ptr<State> st) : conn_(std::move(conn)), st_(std::move(st)) {}
  // A stream dropped before it ended is reset, so the peer stops working on it.
  ~QuicStream();
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  int64_t Id() const;
  // Queues `data`, then the end of the sending side when `fin`. Fails only on a dead stream.
  Error Write(std::string_view data, bool fin);
  // Fills `buf` completely, or fails: the end of the stream before that ("unexpected eof"), a
  // reset, the connection's end, or the reason given to Abort.
  asio::awaitable<Error> ReadFull(std::span<uint8_t> buf);
  // Resets both directions with `app_code`; pending and later calls fail with `why`.
  void Abort(uint64_t app_code, Error why);
  // Whether the peer acknowledged any of what was written: proof that it was alive after the write.
  bool Acknowledged() const;

 private:
  QuicConnPtr conn_;
  std::shared_ptr<State> st_;
};

class QuicStreamApp final : public QuicApplication {
 public:
  explicit QuicStreamApp(QuicConn& conn) : conn_(conn) {}

  // Opens a bidirectional stream on `conn` (whose application must be a QuicStreamApp), waiting
  // for stream credit while the peer allows no more; gives up when ctx ends.
  static asio::awaitable<Result<std::unique_ptr<QuicStream>>> Open(async::Context ctx, QuicConnPtr conn);

  int OnStreamData(int64_t id, std::span<const uint8_t> data, bool fin) override;
  int OnAckedStreamData(int64_t id, uint64_t n) override;
  int OnStreamClose(int64_t id, bool has_app_code, uint64_t app_code) override;
  int OnStreamReset(int64_t id, uint64_t app_code) override;
  int OnStopSending(int64_t id, uint64_t app_code) override;
  int OnExtendMaxStreamData(int64_t id) override;
  void OnStreamsAvailable() override;
  Error OnEarlyDataRejected() override;
  size_t NextWrite(int64_t* id, bool* fin, std::span<ngtcp2_vec> vec) override;
  void WriteConsumed(int64_t id, size_t n, bool fin_sent) override;
  void WriteBlocked(int64_t id) override;
  void OnConnectionClosed(const Error& err) override;
  bool Busy() const override { return handles_ > 0; }

 private:
  friend class QuicStream;
  void Queue(const std::shared_ptr<QuicStream::State>& st);
  std::shared_ptr<QuicStream::State> Find(int64_t id);
  void Fail(const std::shared_ptr<QuicStream::State>& st, Error err);

  QuicConn& conn_;
  std::map<int64_t, std::shared_ptr<QuicStream::State>> streams_;
  std::deque<std::weak_ptr<QuicStream::State>> writable_;
  size_t handles_ = 0;  // QuicStream objects alive
  // Waiters for stream credit; woken when the peer grants more streams or the connection ends.
  std::shared_ptr<asio::steady_timer> credit_signal_;
};

}  // namespace ombrix::net
