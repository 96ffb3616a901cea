// A scripted TLS (or plain TCP) server on 127.0.0.1 for behaviour that real servers will not show:
// garbage instead of TLS, a handshake that stalls, wrong IDs, error statuses, resets. Each
// connection runs on a thread of its own with blocking GnuTLS calls and is handed to the test's
// handler after the handshake. Certificates come from the test CA.
#pragma once

#include <gnutls/gnutls.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dnsmsg/message.h"
#include "support/test_ca.h"

namespace ombrix::testing {

class TlsConn {
 public:
  // Reads exactly n bytes into `out`; false at the end of the stream or on an error.
  bool ReadFull(std::string& out, size_t n);
  // What arrives next (at most n bytes); empty at the end of the stream or on an error.
  std::string ReadSome(size_t n = 16384);
  bool Write(std::string_view data);
  // Whether something can be read within `ms` milliseconds (bytes already decrypted count).
  bool WaitReadable(int ms);
  // close_notify (TLS), then the socket is shut down.
  void Close();

  std::string Alpn() const;
  std::string Sni() const;
  bool Resumed() const;

  // DNS over a stream: one length-prefixed message.
  bool ReadDns(dnsmsg::Message& msg);
  bool WriteDns(const dnsmsg::Message& msg);

 private:
  friend class TlsTestServer;
  int fd_ = -1;
  gnutls_session_t session_ = nullptr;  // none for a plain server
};

class TlsTestServer {
 public:
  enum class Mode {
    kTls,      // handshake, then the handler
    kPlain,    // no TLS: the handler gets the TCP stream
    kGarbage,  // answers the ClientHello with bytes that are not TLS, then closes
    kStall,    // reads the ClientHello and never answers
  };
  struct Options {
    Mode mode = Mode::kTls;
    CertFiles cert;                 // default: the test CA's localhost certificate
    std::vector<std::string> alpn;  // the server's preference decides
  };
  using Handler = std::function<void(TlsConn&)>;

  TlsTestServer(Options opts, Handler handler);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  int Handshakes() const { return handshakes_.load(); }  // completed, resumed ones included
  int Resumed() const { return resumed_.load(); }
  // Connections whose handler has returned.
  int Finished() const { return finished_.load(); }

  // A handler that answers every DNS query on the connection with `answer(query)` until the client
  // closes; an answer with no question section drops the connection instead.
  static Handler DnsHandler(std::function<dnsmsg::Message(const dnsmsg::Message&)> answer);
  // Like DnsHandler, but the queries are gathered (up to `batch`, or until none has come for a
  // moment) and answered last first, as a server that works on them in parallel may.
  static Handler ReorderingDnsHandler(std::function<dnsmsg::Message(const dnsmsg::Message&)> answer,
                                      size_t batch);

 private:
  void AcceptLoop();
  void Serve(int fd);

  Options opts_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_datum_t ticket_key_{};
  std::atomic<int> accepted_{0}, handshakes_{0}, resumed_{0}, finished_{0};
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace ombrix::testing
