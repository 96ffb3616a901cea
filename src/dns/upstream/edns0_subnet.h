// The EDNS0 client-subnet option (RFC 7871) and the decorator that adds it to outgoing queries.
#pragma once

#include "common/netip.h"
#include "dns/upstream/decorator.h"
#include "dnsmsg/message.h"

namespace ombrix::dns {

// Puts a client-subnet option for `prefix` into the message's OPT record, adding the record (payload
// size 0) or the option when missing. A present option is replaced only with `override`. Returns
// whether the message changed.
bool SetEdns0Subnet(dnsmsg::Message& msg, const netip::IpPrefix& prefix, bool override);

// The option's wire data: family, source prefix length, scope 0, and only the address octets the
// prefix covers, with the bits beyond it cleared.
std::string Edns0SubnetData(const netip::IpPrefix& prefix);

class ClientWithEdns0Subnet final : public DnsClient, public Unwrapper {
 public:
  ClientWithEdns0Subnet(ClientPtr inner, netip::IpPrefix prefix, bool override)
      : inner_(std::move(inner)), ecs_prefix_(prefix), ecs_override_(override) {}

  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  // Sends a copy of the query carrying the option; the caller's query stays as it was.
  asio::awaitable<MsgResult> ExchangeContext(async::Context ctx, ConstMsgPtr query) override;
  ClientPtr Unwrap() const override { return inner_; }

  const netip::IpPrefix& Prefix() const { return ecs_prefix_; }
  bool OverrideOn() const { return ecs_override_; }

 private:
  ClientPtr inner_;
  netip::IpPrefix ecs_prefix_;
  bool ecs_override_;
};

// Wraps when params has a usable "ecs" (a prefix, or one address taken at full length);
// "ecs-override" = "true" replaces an option the query already has.
ClientPtr WrapClientWithEdns0Subnet(ClientPtr client, const Params& params);

}  // namespace ombrix::dns
