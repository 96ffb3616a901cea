// The settings every QUIC connection of one upstream client shares: timers, limits, the
// address-validation token store, and the TLS session cache that makes resumption and 0-RTT
// possible on the next connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include "common/error.h"

namespace ombrix::net {

// Address-validation tokens (NEW_TOKEN) by server, least recently used out on both levels. A
// token is used once: Pop takes the newest. Thread-safe.
class QuicTokenStore {
 public:
  QuicTokenStore(size_t max_servers, size_t tokens_per_server)
      : max_servers_(max_servers), per_server_(tokens_per_server) {}
  void Put(const std::string& server, std::string token);
  std::optional<std::string> Pop(const std::string& server);
  size_t Size(const std::string& server) const;

 private:
  mutable std::mutex mu_;
  size_t max_servers_;
  size_t per_server_;
  std::list<std::pair<std::string, std::vector<std::string>>> servers_;  // most recent first
};

// What a later connection to the same server needs to resume: the TLS session ticket and the
// server's transport parameters (the limits 0-RTT data must respect). Thread-safe.
class QuicSessionCache {
 public:
  struct Entry {
    std::string ticket;
    ngtcp2_transport_params params{};
  };
  void Put(const std::string& server, Entry e);
  std::optional<Entry> Get(const std::string& server) const;
  void Erase(const std::string& server);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

struct QuicConfig {
  std::chrono::milliseconds keep_alive{std::chrono::seconds(20)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(5)};
  uint64_t max_incoming_bidi_streams = 100;
  uint64_t max_incoming_uni_streams = 100;
  size_t initial_packet_size = 1280;
  std::shared_ptr<QuicTokenStore> tokens = NewTokenStore();

  // One server, ten tokens.
  static std::shared_ptr<QuicTokenStore> NewTokenStore() { return std::make_shared<QuicTokenStore>(1, 10); }
  // A copy whose token store is new and empty (after a rejected 0-RTT).
  std::shared_ptr<const QuicConfig> WithNewTokenStore() const {
    auto c = std::make_shared<QuicConfig>(*this);
    c->tokens = NewTokenStore();
    return c;
  }
};
using QuicConfigPtr = std::shared_ptr<const QuicConfig>;

// The TLS side of a QUIC connection.
struct QuicTlsSettings {
  // Sent as SNI unless it is an IP address; also the name the certificate is checked against
  // unless `configure` installs another check.
  std::string server_name;
  std::vector<std::string> alpn;
  // Adds credentials and certificate checking to a new session (from the upstream's TLS settings).
  std::function<Error(gnutls_session_t)> configure;
  // Resumption and 0-RTT on later connections; none means a full handshake every time.
  std::shared_ptr<QuicSessionCache> sessions;
};

}  // namespace ombrix::net
