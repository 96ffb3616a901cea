// Turns a resolver configuration into a ready Resolver: one client per configured server (shared
// where two entries describe the same server), the policy trie and a fresh reply cache.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "dns/resolver/config.h"
#include "dns/resolver/resolver.h"
#include "dns/upstream/client.h"

namespace ombrix::dns {

Result<std::shared_ptr<Resolver>> NewResolver(const Config& config);

// One client per server, in order, each with the decorators its parameters ask for; the first
// construction error otherwise. `resolver` resolves upstream host names for the clients.
Result<ClientGroup> Transform(const std::vector<NameServer>& servers, std::shared_ptr<Resolver> resolver);

// Parameters that only choose decorators, not the transport underneath.
bool IsWrapperOnlyParam(std::string_view key);
bool Equal(const NameServer& ns, const NameServer& other);
bool TransportEqual(const NameServer& ns, const NameServer& other);

}  // namespace ombrix::dns
