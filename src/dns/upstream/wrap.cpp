/*
 * Strips every decorator layer off an upstream client and rebuilds the layers from nameserver
 * parameters, applying the client-subnet layer first so that disable-types ends up outermost.
 */
#include "dns/upstream/wrap.h"

#include "dns/upstream/disable_types.h"
#include "dns/upstream/edns0_subnet.h"

namespace ombrix::dns {

ParamList DecoratorParams() {
  static constexpr ParamRule kParams[] = {
      {"disable-ipv4"},
      {"disable-ipv6"},
      {"ecs-override"},
      {"disable-qtype-", ParamRule::Kind::kSwitch, true},
      {"ecs", ParamRule::Kind::kText},
  };
  return kParams;
}

ClientPtr RewrapClient(ClientPtr client, const Params& params) {
  while (const auto* w = dynamic_cast<const Unwrapper*>(client.get())) client = w->Unwrap();
  return WrapClientWithDisableTypes(WrapClientWithEdns0Subnet(std::move(client), params), params);
}

}  // namespace ombrix::dns
