// The control API: a small HTTP server on the loopback address through which local programs read
// the server's status and policies, change the policies (each change rebuilds the DNS chain) and
// stop the server. It refuses what a web page in the user's browser could send it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "net/http1.h"
#include "policy/policy_store.h"

namespace ombrix::control {

struct ControlOptions {
  // A request must have arrived whole this long after the connection was ready for it.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  size_t max_body_bytes = 64 * 1024;
  // Why an entry to add would not work (its domain, a nameserver), or no error: the addition is
  // then refused with 400 and this text, and its notes on the following lines. Absent: no check.
  std::function<Error(const policy::PolicyEntry&)> check_entry = nullptr;
};

class ControlServer {
 public:
  // Called after each stored change, on a worker thread; the reply waits for it. An error is
  // reported to the client (the change itself is stored).
  using PolicyChangeFn = std::function<Error()>;
  // Called once a stop reply has been written; must not block.
  using StopFn = std::function<void()>;

  static std::unique_ptr<ControlServer> NewControlServer(std::shared_ptr<policy::PolicyStore> store,
                                                         PolicyChangeFn on_policy_change, StopFn on_stop,
                                                         ControlOptions options = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on `addr` ("127.0.0.1:5380") and serves on threads of its own. A failure to listen is
  // returned at once.
  Error Start(const std::string& addr);
  // Graceful: stops accepting, closes idle connections and waits for requests in progress. Does
  // nothing when the server was never started.
  void Stop();
  // The port listened on (after a successful Start).
  uint16_t Port() const;

 private:
  // The answer to one request, and whether the stop callback is due once it has been written.
  struct Reply {
    net::http::Response response;
    bool stop_after = false;
  };
  struct Impl;
  ControlServer(std::shared_ptr<policy::PolicyStore> store, PolicyChangeFn on_policy_change, StopFn on_stop,
                ControlOptions options);
  std::unique_ptr<Impl> impl_;
};

// A plain-text answer with the error headers: the message and a line end.
net::http::Response TextResponse(int status, std::string_view message);

// The body of the answer to a stop request, and whether a response is that answer as this server
// gives it (status, type and body): what the stop command takes as proof that it reached us.
std::string StopReplyBody();
bool IsStopReply(const net::http::Response& resp);

}  // namespace ombrix::control
