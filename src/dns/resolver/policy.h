// Per-domain routing: which client group answers a name when a nameserver policy covers it.
#pragma once

#include <memory>
#include <string_view>

#include "dns/upstream/client.h"
#include "domain/domain_trie.h"

namespace ombrix::dns {

class DnsPolicy {
 public:
  virtual ~DnsPolicy() = default;
  // The group for `domain` (no trailing dot), or null when this policy does not apply.
  virtual const ClientGroup* Match(std::string_view domain) const = 0;
};

// Every configured policy filed into one domain trie, so a name is matched with the trie's fixed
// priority (exact, then "*", then the nearest dot wildcard) rather than in configuration order.
class DomainTriePolicy final : public DnsPolicy {
 public:
  explicit DomainTriePolicy(std::shared_ptr<const domain::DomainTrie<ClientGroup>> trie)
      : trie_(std::move(trie)) {}
  const ClientGroup* Match(std::string_view domain) const override {
    const auto* node = trie_->Search(domain);
    return node ? &node->data : nullptr;
  }

 private:
  std::shared_ptr<const domain::DomainTrie<ClientGroup>> trie_;
};

}  // namespace ombrix::dns
