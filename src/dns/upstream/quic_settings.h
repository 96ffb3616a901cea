// What DNS over QUIC and DNS over HTTPS (HTTP/3) share: one QUIC configuration per client, renewed
// with an empty token store after a rejected 0-RTT, and the rule that says which QUIC failures of
// a connection that already existed are worth a new connection and another attempt.
#pragma once

#include <memory>
#include <mutex>

#include "common/error.h"
#include "net/quic_config.h"

namespace ombrix::dns {

class QuicConfigHolder {
 public:
  QuicConfigHolder() : config_(std::make_shared<net::QuicConfig>()) {}
  explicit QuicConfigHolder(net::QuicConfigPtr c) : config_(std::move(c)) {}

  // getQUICConfig
  net::QuicConfigPtr GetQuicConfig() const {
    std::lock_guard lk(mu_);
    return config_;
  }
  // Replaces the settings (tests shorten the timers).
  void Set(net::QuicConfigPtr c) {
    std::lock_guard lk(mu_);
    config_ = std::move(c);
  }
  // resetQUICConfig: the same settings with a new, empty token store; connections that exist keep
  // the old object.
  void ResetQuicConfig() {
    std::lock_guard lk(mu_);
    config_ = config_->WithNewTokenStore();
  }

 private:
  mutable std::mutex mu_;
  net::QuicConfigPtr config_;
};

// True for an application or transport close without error, an idle time-out, a stateless reset
// and a rejected 0-RTT, found anywhere in the error's chain.
bool IsQuicRetryError(const Error& err);

// The QUIC transport's "0-RTT rejected" error, anywhere in the chain.
bool IsEarlyDataRejected(const Error& err);

}  // namespace ombrix::dns
