/*
 * Runs a loopback listener whose accept thread gives each connection a thread of its own. Serve
 * either plays a broken peer (plain stream, garbage, stall) or does a blocking GnuTLS handshake
 * and then calls the test's handler with a TlsConn. TlsConn reads and writes through GnuTLS when a
 * session exists and through the raw socket otherwise; ReadDns and WriteDns add the two-byte
 * length prefix on top. The counters are atomics the test reads while connections run, and
 * open_fds_ and threads_ are shared under mu_. Shutdown wakes the acceptor through a pipe, then
 * shuts down each open socket so blocked handlers return before their threads are joined.
 */
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace ombrix::testing {

// Loops over ReadSome because one record or segment may carry fewer bytes than asked; a stream
// ending partway leaves the partial bytes in out and returns false.
bool TlsConn::ReadFull(std::string& out, size_t n) {
  out.clear();
  while (out.size() < n) {
    std::string piece = ReadSome(n - out.size());
    if (piece.empty()) return false;
    out += piece;
  }
  return true;
}

std::string TlsConn::ReadSome(size_t n) {
  std::string buf(n, '\0');
  ssize_t got;
  if (session_) {
    do {
      // Retries AGAIN and INTERRUPTED; any other negative value, like 0 at the end of the stream,
      // makes the result empty.
      got = gnutls_record_recv(session_, buf.data(), n);
    } while (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED);
  } else {
    got = ::recv(fd_, buf.data(), n, 0);
  }
  if (got <= 0) return {};
  buf.resize(static_cast<size_t>(got));
  return buf;
}

bool TlsConn::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n;
    if (session_) {
      n = gnutls_record_send(session_, data.data(), data.size());
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    } else {
      n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
    // Zero or an error stops the write; bytes already sent stay sent.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TlsConn::Close() {
  // GNUTLS_SHUT_WR sends close_notify without waiting for the peer's; the socket shutdown then
  // wakes any read blocked on it.
  if (session_) gnutls_bye(session_, GNUTLS_SHUT_WR);
  ::shutdown(fd_, SHUT_RDWR);
}

std::string TlsConn::Alpn() const {
  gnutls_datum_t p{};
  if (!session_ || gnutls_alpn_get_selected_protocol(session_, &p) < 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

std::string TlsConn::Sni() const {
  char name[256];
  // len goes in as the buffer's size and comes back as the name's length.
  size_t len = sizeof name;
  unsigned type = 0;
  if (!session_ || gnutls_server_name_get(session_, name, &len, &type, 0) != 0) return {};
  return std::string(name, len);
}

bool TlsConn::Resumed() const {
  return session_ && gnutls_session_is_resumed(session_) != 0;
}

bool TlsConn::ReadDns(dnsmsg::Message& msg) {
  std::string prefix, body;
  if (!ReadFull(prefix, 2)) return false;
  // Big-endian length: bytes 0x01 0x02 give 258. The casts to uint8_t stop a signed char above
  // 0x7F from sign-extending.
  const size_t len = static_cast<uint8_t>(prefix[0]) << 8 | static_cast<uint8_t>(prefix[1]);
  if (!ReadFull(body, len)) return false;
  // Unpack's result is used as an error value, so the read succeeds only when that result tests
  // false.
  return !dnsmsg::Message::Unpack(body, msg);
}

bool TlsConn::WriteDns(const dnsmsg::Message& msg) {
  auto packed = msg.Pack();
  if (!packed) return false;
  // The prefix holds the high byte, then the low byte of the size; the char cast keeps the low
  // eight bits of each.
  std::string out{static_cast<char>(packed->size() >> 8), static_cast<char>(packed->size())};
  out += *packed;
  return Write(out);
}

TlsTestServer::TlsTestServer(Options opts, Handler handler)
    : opts_(std::move(opts)), handler_(std::move(handler)) {
  // An empty path means no certificate was given. Getting the CA here also points the process's
  // trust environment at it.
  if (opts_.cert.cert.empty()) opts_.cert = TestCa::Get().Localhost();
  gnutls_certificate_allocate_credentials(&cred_);
  if (gnutls_certificate_set_x509_key_file(cred_, opts_.cert.cert.c_str(), opts_.cert.key.c_str(),
                                           GNUTLS_X509_FMT_PEM) < 0) {
    throw std::runtime_error("tls test server: cannot load " + opts_.cert.cert);
  }
  gnutls_session_ticket_key_generate(&ticket_key_);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    throw std::runtime_error("tls test server: cannot listen");
  }
  // The socket was bound with port 0, so the kernel chose a free port, which is read back here.
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // wake_ exists only so the destructor can interrupt the acceptor's poll.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("tls test server: pipe");
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsTestServer::~TlsTestServer() {
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // Shutting down rather than closing wakes the handler threads while leaving each descriptor
    // for finish in Serve to close.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  gnutls_free(ticket_key_.data);
  gnutls_certificate_free_credentials(cred_);
}

void TlsTestServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // A readable wake pipe ends the loop even when a connection is also waiting.
    if (p[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    accepted_.fetch_add(1);
    // threads_ grows only under mu_ on this thread, and the destructor joins it only after the
    // acceptor has returned, so no thread is added during the join.
    std::lock_guard lk(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TlsTestServer::Serve(int fd) {
  TlsConn conn;
  conn.fd_ = fd;
  // Frees the session, removes fd from open_fds_ before closing it so the destructor never shuts
  // down a reused number, then counts the connection as finished.
  auto finish = [&] {
    if (conn.session_) gnutls_deinit(conn.session_);
    {
      std::lock_guard lk(mu_);
      open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    }
    ::close(fd);
    finished_.fetch_add(1);
  };
  switch (opts_.mode) {
    case Mode::kPlain:
      handler_(conn);
      finish();
      return;
    case Mode::kGarbage: {
      char buf[4096];
      // Waits for the first bytes the client sends, then answers with an HTTP reply, which is not
      // a TLS record.
      if (::recv(fd, buf, sizeof buf, 0) > 0) {
        const std::string junk = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
      }
      finish();
      return;
    }
    case Mode::kStall: {
      char buf[4096];
      // Reads until the client closes or the destructor shuts the socket down, never writing.
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      finish();
      return;
    }
    case Mode::kTls:
      break;
  }
  // GnuTLS writes to the socket itself: without MSG_NOSIGNAL a client that left would end the test
  // program with SIGPIPE.
  gnutls_init(&conn.session_, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
  gnutls_set_default_priority(conn.session_);
  gnutls_credentials_set(conn.session_, GNUTLS_CRD_CERTIFICATE, cred_);
  // Every session shares one ticket key, so a client can resume on a new connection.
  gnutls_session_ticket_enable_server(conn.session_, &ticket_key_);
  std::vector<gnutls_datum_t> protos;
  // The data pointers point into opts_.alpn, which lives as long as the server.
  for (auto& p : opts_.alpn)
    protos.push_back({reinterpret_cast<unsigned char*>(p.data()), unsigned(p.size())});
  if (!protos.empty()) {
    gnutls_alpn_set_protocols(conn.session_, protos.data(), unsigned(protos.size()),
                              GNUTLS_ALPN_SERVER_PRECEDENCE);
  }
  gnutls_transport_set_int(conn.session_, fd);
  // The handshake timeout is 10000 ms, so a client that stops halfway cannot hold this thread
  // forever.
  gnutls_handshake_set_timeout(conn.session_, 10000);
  int rc;
  do {
    rc = gnutls_handshake(conn.session_);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  if (rc == 0) {
    handshakes_.fetch_add(1);
    if (conn.Resumed()) resumed_.fetch_add(1);
    handler_(conn);
  }
  finish();
}

TlsTestServer::Handler TlsTestServer::DnsHandler(
    std::function<dnsmsg::Message(const dnsmsg::Message&)> answer) {
  return [answer = std::move(answer)](TlsConn& c) {
    dnsmsg::Message q;
    while (c.ReadDns(q)) {
      dnsmsg::Message r = answer(q);
      // An answer without a question ends the handler, which makes Serve close the connection.
      if (r.question.empty()) return;
      if (!c.WriteDns(r)) return;
    }
  };
}

}  // namespace ombrix::testing
