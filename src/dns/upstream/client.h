// The contract of every upstream client and decorator, and the groups the resolvers race. The
// request/reply vocabulary they share with the whole query road is in dns/exchanger.h.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dns/exchanger.h"

namespace ombrix::dns {

// The contract of every upstream client and decorator. Safe for concurrent use.
class DnsClient : public Exchanger {
 public:
  // The upstream as shown in logs ("udp://8.8.8.8:53").
  virtual std::string Address() const = 0;
  // Drops idle pooled connections; only pooled transports do anything here.
  virtual void ResetConnection() {}
};

using ClientPtr = std::shared_ptr<DnsClient>;
// Clients raced together: the main group, the fallback group, the group of a policy.
using ClientGroup = std::vector<ClientPtr>;

// The limit of every upstream exchange, group race and background refresh.
inline constexpr std::chrono::seconds kDefaultDnsTimeout{5};

}  // namespace ombrix::dns
