/*
 * Builds the client-subnet option from an IP prefix and wraps an upstream so that the queries it
 * sends carry that option. WrapClientWithEdns0Subnet reads the "ecs" and "ecs-override" parameters
 * once, when the upstream is configured. ClientWithEdns0Subnet then copies each query, sets the
 * option on the copy and hands it to the inner client.
 */
#include "dns/upstream/edns0_subnet.h"

#include <algorithm>

#include "dnsmsg/edns0_subnet.h"
#include "log/log.h"

namespace ombrix::dns {

dnsmsg::Edns0Subnet Edns0Subnet(const netip::IpPrefix& prefix) {
  dnsmsg::Edns0Subnet ecs;
  const auto addr = prefix.Addr();
  ecs.family = addr.Is4() ? 1 : 2;
  ecs.source_netmask = static_cast<uint8_t>(prefix.Bits());
  const auto bytes = addr.Bytes();
  std::copy(bytes.begin(), bytes.end(), ecs.address.begin());
  return ecs;
}

std::string Edns0SubnetData(const netip::IpPrefix& prefix) {
  auto data = Edns0Subnet(prefix).Pack();
  // A packing failure yields an empty string, not an error.
  return data.ok() ? *data : std::string();
}

bool SetEdns0Subnet(dnsmsg::Message& msg, const netip::IpPrefix& prefix, bool override) {
  return dnsmsg::SetEdns0Subnet(msg, Edns0Subnet(prefix), override);
}

asio::awaitable<MsgResult> ClientWithEdns0Subnet::ExchangeContext(async::Context ctx, ConstMsgPtr query) {
  // The query is const and may be shared with other callers, so the option goes into a copy.
  auto copy = std::make_shared<dnsmsg::Message>(*query);
  SetEdns0Subnet(*copy, ecs_prefix_, ecs_override_);
  co_return co_await inner_->ExchangeContext(std::move(ctx), std::move(copy));
}

ClientPtr WrapClientWithEdns0Subnet(ClientPtr client, const Params& params) {
  auto it = params.find("ecs");
  // A missing or empty "ecs" leaves the client unwrapped.
  if (it == params.end() || it->second.empty()) return client;
  const std::string& value = it->second;
  netip::IpPrefix prefix;
  if (auto p = netip::IpPrefix::Parse(value)) {
    prefix = *p;
  } else {
    std::string zone;
    auto a = netip::IpAddr::Parse(value, &zone);
    // The zone is parsed but not used; text that is neither a prefix nor an address only logs a
    // warning and leaves the client unwrapped.
    if (!a) {
      log::Warnln("DNS [{}] config with invalid ecs: {}", client->Address(), value);
      return client;
    }
    prefix = netip::IpPrefix(*a, a->BitLen());
  }
  log::Debugln("DNS [{}] config with ecs: {}/{}", client->Address(), prefix.Addr().String(), prefix.Bits());
  auto ov = params.find("ecs-override");
  // Only the exact text "true" turns override on.
  const bool override = ov != params.end() && ov->second == "true";
  return std::make_shared<ClientWithEdns0Subnet>(std::move(client), prefix, override);
}

}  // namespace ombrix::dns
