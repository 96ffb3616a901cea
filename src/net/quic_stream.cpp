/*
 * Runs raw bidirectional streams on a QuicConn as its QuicApplication. Each QuicStream handle
 * shares a State with the application's streams_ map, and the connection's ngtcp2 callbacks fill
 * that state with received bytes, acknowledgements, resets and closes. Writes append to the
 * state's out buffer and put the state on the writable_ queue; the connection's flush takes from
 * the queue's front through NextWrite and reports back through WriteConsumed or WriteBlocked.
 * Readers wait on the state's signal timer, which is cancelled to wake them; Open waits the same
 * way on a shared timer for stream credit. handles_ counts live handles so the connection learns
 * when none is left.
 */
#include "net/quic_stream.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace ombrix::net {

namespace {
// as_tuple hands back a cancelled timer's operation_aborted as a value instead of throwing, since
// cancelling is how every waiter here is woken.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

struct QuicStream::State {
  // The timer expires only at the far future, so in practice a wait ends only when Wake cancels
  // it; waiters then check the state again.
  explicit State(const asio::any_io_executor& ex) : signal(ex, asio::steady_timer::time_point::max()) {}
  void Wake() { signal.cancel(); }
  // Example: 10 bytes in out, out_sent 10, fin set but fin_sent not still wants a write, so that a
  // bare FIN goes out.
  bool WantsWrite() const { return !err && !blocked && (out_sent < out.size() || (fin && !fin_sent)); }

  int64_t id = -1;
  std::string out;  // kept whole until the stream ends: a rejected 0-RTT sends it again
  size_t out_sent = 0;
  bool fin = false;
  bool fin_sent = false;
  bool queued = false;
  bool blocked = false;
  std::string in;
  size_t in_pos = 0;
  bool in_fin = false;
  bool closed = false;  // ngtcp2 is done with it
  uint64_t acked = 0;   // bytes the peer acknowledged
  Error err;
  asio::steady_timer signal;
};

QuicStream::~QuicStream() {
  // Dropping a handle before ngtcp2 closed the stream resets it with code 0; the error set next
  // makes any coroutine still holding the state see the stream as ended.
  if (!st_->closed && !conn_->IsClosed()) conn_->ShutdownStream(st_->id, 0);
  if (!st_->err) st_->err = Error::New("stream closed");
  auto& app = static_cast<QuicStreamApp&>(conn_->App());
  // The last handle gone tells the connection it is idle, which CloseWhenIdle waits for.
  if (--app.handles_ == 0) conn_->OnAppIdle();
}

bool QuicStream::Acknowledged() const {
  return st_->acked > 0;
}

int64_t QuicStream::Id() const {
  return st_->id;
}

Error QuicStream::Write(std::string_view data, bool fin) {
  if (st_->err) return st_->err;
  // Once a FIN was asked for, the stream's final size is fixed and nothing more may be appended.
  if (st_->fin) return Error::New("write on a stream that was closed for writing");
  st_->out.append(data);
  st_->fin = fin;
  // Queue does nothing for a state that is already queued, failed or blocked; ScheduleWrite then
  // folds many writes into one pass.
  static_cast<QuicStreamApp&>(conn_->App()).Queue(st_);
  conn_->ScheduleWrite();
  return {};
}

asio::awaitable<Error> QuicStream::ReadFull(std::span<uint8_t> buf) {
  auto st = st_;
  size_t got = 0;
  while (got < buf.size()) {
    // Buffered bytes are served before FIN or an error is looked at, so data that arrived before
    // the end is not lost.
    if (st->in_pos < st->in.size()) {
      size_t k = std::min(buf.size() - got, st->in.size() - st->in_pos);
      std::memcpy(buf.data() + got, st->in.data() + st->in_pos, k);
      st->in_pos += k;
      got += k;
      if (st->in_pos == st->in.size()) {
        st->in.clear();
        st->in_pos = 0;
      }
      // Each consumed chunk gives that much flow-control credit back to the peer; after the close
      // ngtcp2 no longer knows the id.
      if (!st->closed) conn_->ExtendStreamWindow(st->id, k);
      continue;
    }
    // Example: a 4-byte buffer, 2 bytes buffered, then FIN gives "unexpected eof"; a FIN before
    // any byte of this call gives "eof".
    if (st->in_fin) co_return Error::New(got == 0 ? "eof" : "unexpected eof");
    if (st->err) co_return st->err;
    co_await st->signal.async_wait(kAsTuple);
  }
  co_return Error{};
}

void QuicStream::Abort(uint64_t app_code, Error why) {
  if (!st_->closed && !conn_->IsClosed()) conn_->ShutdownStream(st_->id, app_code);
  static_cast<QuicStreamApp&>(conn_->App()).Fail(st_, std::move(why));
}

asio::awaitable<Result<std::unique_ptr<QuicStream>>> QuicStreamApp::Open(async::Context ctx,
                                                                         QuicConnPtr conn) {
  auto& app = static_cast<QuicStreamApp&>(conn->App());
  // One credit timer per application, made by the first Open and shared by every caller waiting
  // for stream credit.
  if (!app.credit_signal_) {
    app.credit_signal_ =
        std::make_shared<asio::steady_timer>(conn->get_executor(), asio::steady_timer::time_point::max());
  }
  auto signal = app.credit_signal_;
  std::weak_ptr<asio::steady_timer> weak = signal;
  // The callback holds only a weak pointer, so it does not keep the timer alive, and it posts so
  // that the cancel runs on the connection's executor.
  auto reg = ctx.OnDone([weak, ex = conn->get_executor()] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->cancel();
    });
  });
  for (;;) {
    if (conn->IsClosed()) co_return conn->Err();
    if (ctx.Done()) co_return ctx.Err();
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn->Raw(), &id, nullptr);
    if (rv == 0) {
      auto st = std::make_shared<QuicStream::State>(conn->get_executor());
      st->id = id;
      app.streams_[id] = st;
      ++app.handles_;
      co_return std::make_unique<QuicStream>(conn, st);
    }
    // Only running out of stream credit waits; any other ngtcp2 error ends the open.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return Error::New(std::string("quic: open stream: ") + ngtcp2_strerror(rv));
    }
    // Woken by OnStreamsAvailable, by the connection closing or by ctx ending; the loop then
    // checks which one happened.
    co_await signal->async_wait(kAsTuple);
  }
}

std::shared_ptr<QuicStream::State> QuicStreamApp::Find(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void QuicStreamApp::Queue(const std::shared_ptr<QuicStream::State>& st) {
  if (st->queued || !st->WantsWrite()) return;
  st->queued = true;
  writable_.push_back(st);
}

void QuicStreamApp::Fail(const std::shared_ptr<QuicStream::State>& st, Error err) {
  if (!st->err) st->err = std::move(err);
  st->Wake();
}

int QuicStreamApp::OnStreamData(int64_t id, std::span<const uint8_t> data, bool fin) {
  auto st = Find(id);
  if (!st) {
    // Not ours (or already given up): keep the connection's window open all the same.
    conn_.ExtendStreamWindow(id, data.size());
    return 0;
  }
  st->in.append(reinterpret_cast<const char*>(data.data()), data.size());
  if (fin) st->in_fin = true;
  st->Wake();
  return 0;
}

int QuicStreamApp::OnAckedStreamData(int64_t id, uint64_t n) {
  if (auto st = Find(id)) st->acked += n;
  return 0;
}

int QuicStreamApp::OnStreamClose(int64_t id, bool has_app_code, uint64_t app_code) {
  auto st = Find(id);
  if (!st) return 0;
  // Erased before anything else so that later callbacks for this id find nothing; the State lives
  // on through its handle.
  streams_.erase(id);
  st->closed = true;
  // A stream that got its FIN ends normally; otherwise readers get a reset error when an app code
  // came, else a plain close, and Fail keeps any earlier error.
  if (!st->in_fin) {
    Fail(st, has_app_code ? QuicError(QuicErrc::kStreamReset,
                                      fmt::format("stream {} reset with error 0x{:x}", id, app_code))
                          : Error::New("stream closed"));
  }
  st->Wake();
  return 0;
}

int QuicStreamApp::OnStreamReset(int64_t id, uint64_t app_code) {
  if (auto st = Find(id)) {
    Fail(st, QuicError(QuicErrc::kStreamReset,
                       fmt::format("stream {} reset by peer with error 0x{:x}", id, app_code)));
  }
  return 0;
}

int QuicStreamApp::OnStopSending(int64_t id, uint64_t app_code) {
  auto st = Find(id);
  if (!st) return 0;
  // The write side is reset with the peer's code in answer; when the FIN already went out, the
  // stream is not failed.
  ngtcp2_conn_shutdown_stream_write(conn_.Raw(), id, app_code);
  if (!st->fin_sent) {
    Fail(st, QuicError(QuicErrc::kStreamReset,
                       fmt::format("stream {} stopped by peer with error 0x{:x}", id, app_code)));
  }
  return 0;
}

int QuicStreamApp::OnExtendMaxStreamData(int64_t id) {
  if (auto st = Find(id)) {
    // Fresh credit clears blocked so that Queue accepts the stream again.
    st->blocked = false;
    Queue(st);
    conn_.ScheduleWrite();
  }
  return 0;
}

void QuicStreamApp::OnStreamsAvailable() {
  if (credit_signal_) credit_signal_->cancel();
}

Error QuicStreamApp::OnEarlyDataRejected() {
  // ngtcp2 forgot every stream; open each again and send its data from the start.
  auto old = std::move(streams_);
  streams_.clear();
  writable_.clear();
  for (auto& [_, st] : old) {
    // writable_ was just emptied, so queued is cleared to let Queue add the stream back.
    st->queued = false;
    int64_t id = -1;
    if (st->err || ngtcp2_conn_open_bidi_stream(conn_.Raw(), &id, nullptr) != 0) {
      Fail(st, QuicError(QuicErrc::kEarlyDataRejected, "0-rtt rejected"));
      st->closed = true;
      continue;
    }
    st->id = id;
    // Rewinding to zero works because out keeps every byte ever written.
    st->out_sent = 0;
    st->fin_sent = false;
    st->blocked = false;
    streams_[id] = st;
    Queue(st);
  }
  conn_.ScheduleWrite();
  return {};
}

size_t QuicStreamApp::NextWrite(int64_t* id, bool* fin, std::span<ngtcp2_vec> vec) {
  while (!writable_.empty()) {
    // Entries are weak, so a stream whose handle and map entry are both gone drops out here.
    auto st = writable_.front().lock();
    if (st && st->WantsWrite() && !st->closed) {
      *id = st->id;
      *fin = st->fin;
      size_t left = st->out.size() - st->out_sent;
      // Only the FIN is left: zero vectors with fin set still lets a bare FIN go out.
      if (left == 0) return 0;
      vec[0].base = reinterpret_cast<uint8_t*>(st->out.data() + st->out_sent);
      vec[0].len = left;
      return 1;
    }
    // A stale entry is unmarked as well as popped, so a later Queue can add it again.
    if (st) st->queued = false;
    writable_.pop_front();
  }
  *id = -1;
  *fin = false;
  return 0;
}

void QuicStreamApp::WriteConsumed(int64_t id, size_t n, bool fin_sent) {
  auto st = Find(id);
  if (!st) return;
  st->out_sent += n;
  if (fin_sent) st->fin_sent = true;
  // The front is popped only when it is this stream and it has nothing left; a partly sent stream
  // stays at the front for the next packet.
  if (!st->WantsWrite() && !writable_.empty() && writable_.front().lock() == st) {
    st->queued = false;
    writable_.pop_front();
  }
}

void QuicStreamApp::WriteBlocked(int64_t id) {
  auto st = Find(id);
  if (!st) {
    // A stream ngtcp2 no longer knows: drop it from the queue so the loop moves on.
    if (!writable_.empty()) writable_.pop_front();
    return;
  }
  st->blocked = true;
  // A blocked stream leaves the queue until OnExtendMaxStreamData puts it back.
  if (!writable_.empty() && writable_.front().lock() == st) {
    st->queued = false;
    writable_.pop_front();
  }
}

void QuicStreamApp::OnConnectionClosed(const Error& err) {
  auto all = std::move(streams_);
  streams_.clear();
  writable_.clear();
  for (auto& [_, st] : all) {
    // Streams that already got their FIN are not failed, so readers drain their buffered data to a
    // clean eof.
    if (!st->in_fin) Fail(st, err);
    st->closed = true;
    st->Wake();
  }
  // Wakes waiting Open calls so that they see IsClosed and return the connection's error.
  if (credit_signal_) credit_signal_->cancel();
}

}  // namespace ombrix::net
