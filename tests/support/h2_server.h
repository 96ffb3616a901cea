// A scripted HTTP/2 server over TLS (ALPN "h2") on 127.0.0.1, for what real servers will not do on
// request: error statuses, wrong or undecodable bodies, RST_STREAM, GOAWAY, silence, oversized
// bodies. Each request is handed to the test's script; its connection waits while the script runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/doh_query.h"
#include "support/tls_server.h"

namespace ombrix::testing {

struct H2Request {
  std::string method;
  std::string path;
  std::string authority;
  std::vector<std::pair<std::string, std::string>> headers;  // regular fields, lower case
};

struct H2Reply {
  enum Kind {
    kRespond,  // status, headers, body
    kReset,    // RST_STREAM with `code`
    kGoaway,   // GOAWAY naming the stream before this one as the last processed, code `code`
    kSilent,   // nothing at all for this stream
    kClose,    // the connection is dropped
  };
  Kind kind = kRespond;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Interim (103) responses sent first, each with these fields.
  std::vector<std::vector<std::pair<std::string, std::string>>> interim;
  uint32_t code = 0;
  std::chrono::milliseconds delay{0};  // waited before the reply

  static H2Reply Ok(std::string body, std::string content_type = "application/dns-message") {
    H2Reply r;
    r.body = std::move(body);
    r.headers = {{"content-type", std::move(content_type)}};
    return r;
  }
  static H2Reply Status(int status, std::string body = {}) {
    H2Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static H2Reply Of(Kind kind, uint32_t code = 0) {
    H2Reply r;
    r.kind = kind;
    r.code = code;
    return r;
  }
};

using H2Script = std::function<H2Reply(const H2Request&)>;

class H2TestServer {
 public:
  explicit H2TestServer(H2Script script) : H2TestServer(std::move(script), TlsTestServer::Options{}) {}
  H2TestServer(H2Script script, TlsTestServer::Options opts);

  uint16_t Port() const { return tls_.Port(); }
  std::string Url(const std::string& path = "/dns-query") const {
    return "https://127.0.0.1:" + std::to_string(Port()) + path;
  }
  TlsTestServer& Tls() { return tls_; }
  int Requests() const { return requests_.load(); }
  int Pings() const { return pings_.load(); }

 private:
  void Serve(TlsConn& conn);

  H2Script script_;
  std::atomic<int> requests_{0};
  std::atomic<int> pings_{0};
  TlsTestServer tls_;  // last: its threads use the members above
};

}  // namespace ombrix::testing
