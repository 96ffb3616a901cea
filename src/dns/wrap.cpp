/*
 * Peels every Unwrapper layer off a client, then wraps the bare client in the client-subnet and
 * disable-types decorators that `params` selects.
 */
#include "dns/wrap.h"

#include "dns/disable_types.h"
#include "dns/edns0_subnet.h"

namespace ombrix::dns {

ClientPtr rewrapClient(ClientPtr client, const Params& params) {
  while (const auto* w = dynamic_cast<const Unwrapper*>(client.get())) client = w->Unwrap();
  return wrapClientWithDisableTypes(wrapClientWithEdns0Subnet(std::move(client), params), params);
}

}  // namespace ombrix::dns
