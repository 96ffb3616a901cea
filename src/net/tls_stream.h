// TLS over a connected TCP socket as a byte stream: GnuTLS runs on memory buffers (its push and
// pull functions never block) and the socket I/O is Asio's, so a cancellation or a closed socket
// ends any handshake, read or write at once. What runs over plain TCP runs over it unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/steady_timer.hpp>

#include "async/context.h"
#include "common/result.h"
#include "net/dialer.h"
#include "net/stream.h"
#include "tls/tls_config.h"

namespace ombrix::net {

class TlsStream final : public Stream {
 public:
  // A client session on the connected stream socket `conn`, configured from `cfg`; session data
  // saved under `resume_key` in cfg's session cache is offered for resumption, and the new session
  // is saved there once it can be resumed.
  static Result<std::unique_ptr<TlsStream>> New(ConnPtr conn, std::shared_ptr<const tls::TlsConfig> cfg,
                                                std::string resume_key);
  ~TlsStream() override;

  // Runs the handshake. It is abandoned when ctx ends (with ctx's error) or after `limit` (a
  // time-out error); either way the connection is closed.
  asio::awaitable<Error> Handshake(async::Context ctx, std::chrono::steady_clock::duration limit);

  // The protocol the server chose by ALPN; empty when none.
  std::string NegotiatedProtocol() const;
  // Whether the handshake resumed a saved session.
  bool Resumed() const;

  asio::any_io_executor get_executor() override { return conn_->get_executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<IoResult> Write(asio::const_buffer buf) override;
  void Cancel() override;
  // Sends close_notify when the socket takes it at once, then closes the socket.
  void Close() override;
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  TlsStream(ConnPtr conn, std::shared_ptr<const tls::TlsConfig> cfg, std::string resume_key, tls::Session s);

  static ssize_t Push(void* self, const void* data, size_t n);
  static ssize_t Pull(void* self, void* data, size_t n);
  static int PullTimeout(void* self, unsigned ms);

  // Reads what the socket has into the receive buffer; the end of stream is left for GnuTLS to see.
  asio::awaitable<std::error_code> Fill();
  // Writes out everything GnuTLS has produced, one socket write at a time.
  asio::awaitable<std::error_code> Flush();
  // After the first application record: the session can now be saved for resumption.
  void SaveOnce();

  ConnPtr conn_;
  std::shared_ptr<const tls::TlsConfig> cfg_;
  std::string resume_key_;
  tls::Session session_;

  std::vector<char> in_;  // received, not yet handed to GnuTLS: in_[in_pos_, in_end_)
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  bool eof_ = false;
  bool would_block_ = false;  // the last pull found nothing to give

  std::string out_;        // produced by GnuTLS, not yet written
  std::string in_flight_;  // being written
  bool writing_ = false;
  asio::steady_timer write_done_;  // never expires; cancelled to wake those waiting for the writer
  uint64_t cancels_ = 0;           // Cancel() calls, so waiters can tell a wake-up from an abort
  std::error_code write_error_;    // sticky: the stream is broken after it

  bool handshake_done_ = false;
  bool saved_ = false;
};

}  // namespace ombrix::net
