/*
 * Hands each new client a dialer from the installed factory, copied under the mutex and called
 * outside it, or else one plain dialer shared by every client.
 */
#include "dns/upstream/dialer.h"

#include <mutex>

namespace ombrix::dns {

namespace {

std::mutex g_factory_mu;
DialerFactory g_factory;  // empty: the plain dialer

}  // namespace

net::DialerPtr NewDnsDialer(const ResolverHandle& resolver) {
  DialerFactory f;
  {
    std::lock_guard lk(g_factory_mu);
    f = g_factory;
  }
  if (f) return f(resolver);
  static const net::DialerPtr kPlain = std::make_shared<net::SimpleDialer>();
  return kPlain;
}

void SetDnsDialerFactory(DialerFactory factory) {
  std::lock_guard lk(g_factory_mu);
  g_factory = std::move(factory);
}

}  // namespace ombrix::dns
