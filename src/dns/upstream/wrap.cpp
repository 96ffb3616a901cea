#include "dns/upstream/wrap.h"

#include "dns/upstream/disable_types.h"
#include "dns/upstream/edns0_subnet.h"

namespace ombrix::dns {

ClientPtr RewrapClient(ClientPtr client, const Params& params) {
  while (const auto* w = dynamic_cast<const Unwrapper*>(client.get())) client = w->Unwrap();
  return WrapClientWithDisableTypes(WrapClientWithEdns0Subnet(std::move(client), params), params);
}

}  // namespace ombrix::dns
