// The settings every QUIC connection of one upstream client shares: timers, limits and the
// address-validation token store.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace ombrix::net
