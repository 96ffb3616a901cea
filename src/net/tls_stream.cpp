#include "net/tls_stream.h"

#include <cerrno>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/deadline.h"
#include "net/io_guard.h"

namespace ombrix::net {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// One TLS record with its header and the largest expansion; the socket is read in pieces this big.
constexpr size_t kReadChunk = 16 * 1024 + 512;
// Calls that return "again" without asking for input before the socket is read all the same; a
// peer cannot keep GnuTLS busy that way for ever.
constexpr int kMaxSpins = 64;

std::error_code Eof() {
  return asio::error::eof;
}

}  // namespace

Result<std::unique_ptr<TlsStream>> TlsStream::New(ConnPtr conn, std::shared_ptr<const tls::TlsConfig> cfg,
                                                  std::string resume_key) {
  if (!conn || !conn->IsStream()) return Error::New("tls: not a stream connection");
  tls::SessionOptions opts;
  opts.resume_key = resume_key;
  auto session = tls::NewClientSession(*cfg, opts);
  if (!session) return session.error();
  return std::unique_ptr<TlsStream>(
      new TlsStream(std::move(conn), std::move(cfg), std::move(resume_key), std::move(*session)));
}

TlsStream::TlsStream(ConnPtr conn, std::shared_ptr<const tls::TlsConfig> cfg, std::string resume_key,
                     tls::Session s)
    : conn_(std::move(conn)),
      cfg_(std::move(cfg)),
      resume_key_(std::move(resume_key)),
      session_(std::move(s)),
      in_(kReadChunk),
      write_done_(conn_->get_executor(), asio::steady_timer::time_point::max()) {
  gnutls_session_t gs = session_.Get();
  gnutls_transport_set_ptr(gs, this);
  gnutls_transport_set_push_function(gs, &TlsStream::Push);
  gnutls_transport_set_pull_function(gs, &TlsStream::Pull);
  // GnuTLS consults this during the handshake; our deadline is Asio's, not GnuTLS's.
  gnutls_transport_set_pull_timeout_function(gs, &TlsStream::PullTimeout);
  gnutls_handshake_set_timeout(gs, 0);
}

TlsStream::~TlsStream() = default;

ssize_t TlsStream::Push(void* p, const void* data, size_t n) {
  auto* self = static_cast<TlsStream*>(p);
  self->out_.append(static_cast<const char*>(data), n);
  return static_cast<ssize_t>(n);
}

ssize_t TlsStream::Pull(void* p, void* data, size_t n) {
  auto* self = static_cast<TlsStream*>(p);
  const size_t have = self->in_end_ - self->in_pos_;
  if (have == 0) {
    if (self->eof_) return 0;
    self->would_block_ = true;
    gnutls_transport_set_errno(self->session_.Get(), EAGAIN);
    return -1;
  }
  n = std::min(n, have);
  std::memcpy(data, self->in_.data() + self->in_pos_, n);
  self->in_pos_ += n;
  return static_cast<ssize_t>(n);
}

int TlsStream::PullTimeout(void* p, unsigned) {
  auto* self = static_cast<TlsStream*>(p);
  if (self->in_end_ > self->in_pos_ || self->eof_) return 1;
  gnutls_transport_set_errno(self->session_.Get(), EAGAIN);
  return -1;
}

asio::awaitable<std::error_code> TlsStream::Fill() {
  if (in_pos_ == in_end_) in_pos_ = in_end_ = 0;
  if (in_.size() - in_end_ < kReadChunk) {
    // Keep only what GnuTLS has not taken yet.
    std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
    if (in_.size() - in_end_ < kReadChunk) in_.resize(in_end_ + kReadChunk);
  }
  auto [ec, n] = co_await conn_->Tcp().async_read_some(
      asio::buffer(in_.data() + in_end_, in_.size() - in_end_), kAsTuple);
  in_end_ += n;
  if (ec == asio::error::eof) {
    // GnuTLS tells a clean close (close_notify before it) from a truncation.
    eof_ = true;
    co_return std::error_code{};
  }
  co_return ec;
}

asio::awaitable<std::error_code> TlsStream::Flush() {
  const uint64_t cancels = cancels_;
  while (!out_.empty() || writing_) {
    if (write_error_) co_return write_error_;
    if (writing_) {
      // Another task is writing; it also writes what we added, unless it fails.
      co_await write_done_.async_wait(kAsTuple);
      if (cancels_ != cancels) co_return asio::error::operation_aborted;
      continue;
    }
    writing_ = true;
    in_flight_.swap(out_);
    auto [ec, n] = co_await asio::async_write(conn_->Tcp(), asio::buffer(in_flight_), kAsTuple);
    in_flight_.clear();
    writing_ = false;
    write_done_.cancel();
    if (ec) {
      // A cancelled write leaves a record cut short on the wire: the stream cannot go on.
      write_error_ = ec;
      co_return ec;
    }
  }
  co_return write_error_;
}

asio::awaitable<Error> TlsStream::Handshake(async::Context ctx, std::chrono::steady_clock::duration limit) {
  auto ex = get_executor();
  detail::Deadline deadline(ex, std::chrono::steady_clock::now() + limit, [this] { Cancel(); });
  CancelGuard guard(ctx, ex, [this] { Cancel(); });
  auto fail = [&](Error err) {
    conn_->Close();
    if (ctx.Done()) return ctx.Err();
    if (deadline.Expired()) return Error::Wrap("tls: handshake", ErrTimeout());
    return err;
  };
  if (ctx.Done()) co_return fail(ctx.Err());
  for (int idle = 0;; ++idle) {
    would_block_ = false;
    const int rc = gnutls_handshake(session_.Get());
    if (std::error_code ec = co_await Flush())
      co_return fail(Error::FromCode(ec, "tls: handshake: " + ec.message()));
    if (rc == GNUTLS_E_SUCCESS) break;
    if ((rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) && (would_block_ || idle >= kMaxSpins)) {
      if (std::error_code ec = co_await Fill()) {
        co_return fail(Error::FromCode(ec, "tls: handshake: " + ec.message()));
      }
      idle = 0;
      continue;
    }
    if (!gnutls_error_is_fatal(rc) && idle < kMaxSpins) continue;
    // A peer that hung up mid-handshake reads as a truncated stream.
    co_return fail(tls::HandshakeError(session_.Get(), rc));
  }
  handshake_done_ = true;
  co_return Error{};
}

std::string TlsStream::NegotiatedProtocol() const {
  return tls::NegotiatedProtocol(session_.Get());
}

bool TlsStream::Resumed() const {
  return gnutls_session_is_resumed(session_.Get()) != 0;
}

void TlsStream::SaveOnce() {
  if (saved_) return;
  saved_ = true;
  tls::SaveSession(session_.Get(), *cfg_, resume_key_);
}

asio::awaitable<IoResult> TlsStream::ReadSome(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return IoResult{};
  for (int idle = 0;; ++idle) {
    would_block_ = false;
    const ssize_t n = gnutls_record_recv(session_.Get(), buf.data(), buf.size());
    // Reading can make GnuTLS answer (a key update); that goes out before we wait for more.
    if (!out_.empty() && !writing_) {
      if (std::error_code ec = co_await Flush()) co_return IoResult{ec, 0};
    }
    if (n > 0) {
      SaveOnce();
      co_return IoResult{{}, static_cast<size_t>(n)};
    }
    if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) co_return IoResult{Eof(), 0};
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // GnuTLS may hold a whole record already (after post-handshake messages): only an empty
      // pull means the socket must be read.
      if (!would_block_ && idle < kMaxSpins) continue;
      if (std::error_code ec = co_await Fill()) co_return IoResult{ec, 0};
      idle = 0;
      continue;
    }
    if (!gnutls_error_is_fatal(static_cast<int>(n)) && idle < kMaxSpins) continue;
    co_return IoResult{tls::MakeTlsError(static_cast<int>(n)), 0};
  }
}

asio::awaitable<IoResult> TlsStream::Write(asio::const_buffer buf) {
  const auto* p = static_cast<const char*>(buf.data());
  size_t left = buf.size();
  while (left > 0) {
    // Our push never blocks, so GnuTLS takes the whole piece into records at once.
    const ssize_t n = gnutls_record_send(session_.Get(), p, left);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) co_return IoResult{tls::MakeTlsError(static_cast<int>(n)), buf.size() - left};
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (std::error_code ec = co_await Flush()) co_return IoResult{ec, 0};
  co_return IoResult{{}, buf.size()};
}

void TlsStream::Cancel() {
  ++cancels_;
  std::error_code ec;
  conn_->Tcp().cancel(ec);
  write_done_.cancel();
}

void TlsStream::Close() {
  auto& sock = conn_->Tcp();
  if (handshake_done_ && !writing_ && !write_error_ && sock.is_open()) {
    if (gnutls_bye(session_.Get(), GNUTLS_SHUT_WR) == GNUTLS_E_SUCCESS && !out_.empty()) {
      std::error_code ec;
      sock.non_blocking(true, ec);
      if (!ec) sock.write_some(asio::buffer(out_), ec);
    }
    out_.clear();
  }
  Cancel();
  conn_->Close();
}

}  // namespace ombrix::net
