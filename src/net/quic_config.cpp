/*
 * Keeps QUIC address-validation tokens in a mutex-guarded list of servers, ordered most recently
 * used first. Each server holds a vector of its tokens, oldest first.
 */
#include "net/quic_config.h"

#include <algorithm>

namespace ombrix::net {

void QuicTokenStore::Put(const std::string& server, std::string token) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s.first == server; });
  if (it == servers_.end()) {
    // A new server goes to the front and the least recently used ones are dropped. With
    // max_servers_ at 1, a token for a second server drops the first server and all its tokens.
    servers_.emplace_front(server, std::vector<std::string>{});
    while (servers_.size() > max_servers_) servers_.pop_back();
    it = servers_.begin();
  } else {
    servers_.splice(servers_.begin(), servers_, it);
  }
  auto& tokens = it->second;
  tokens.push_back(std::move(token));
  // Beyond per_server_ the oldest token, at the front, goes. With 10 allowed, an 11th token evicts
  // the first one.
  if (tokens.size() > per_server_) tokens.erase(tokens.begin());
}

std::optional<std::string> QuicTokenStore::Pop(const std::string& server) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(servers_.begin(), servers_.end(), [&](const auto& s) { return s.first == server; });
  if (it == servers_.end() || it->second.empty()) return std::nullopt;
  // The newest token, at the back, is handed out and removed, and the server moves to the front as
  // recently used.
  std::string t = std::move(it->second.back());
  it->second.pop_back();
  servers_.splice(servers_.begin(), servers_, it);
  return t;
}

size_t QuicTokenStore::Size(const std::string& server) const {
  std::lock_guard lk(mu_);
  for (const auto& s : servers_) {
    if (s.first == server) return s.second.size();
  }
  return 0;
}

}  // namespace ombrix::net
