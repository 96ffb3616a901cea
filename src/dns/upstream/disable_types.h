// The decorator that answers chosen query types locally with an empty reply and strips records of
// those types from upstream replies.
#pragma once

#include <cstdint>
#include <set>

#include "dns/upstream/decorator.h"

namespace ombrix::dns {

class ClientWithDisableTypes final : public DnsClient, public Unwrapper {
 public:
  ClientWithDisableTypes(ClientPtr inner, std::set<uint16_t> types)
      : inner_(std::move(inner)), disable_types_(std::move(types)) {}

  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  void NetworkChanged() override { inner_->NetworkChanged(); }
  asio::awaitable<MsgResult> ExchangeContext(async::Context ctx, ConstMsgPtr query) override;
  ClientPtr Unwrap() const override { return inner_; }

  const std::set<uint16_t>& Types() const { return disable_types_; }

 private:
  ClientPtr inner_;
  std::set<uint16_t> disable_types_;
};

// Whether `client` (through any decorators) answers questions of `qtype` itself, without asking
// its upstream.
bool AnswersLocally(const DnsClient& client, uint16_t qtype);

// Wraps when params disables any type: "disable-ipv4", "disable-ipv6" or "disable-qtype-<N>" set to
// exactly "true" (N a decimal record type the codec knows; other keys are ignored).
ClientPtr WrapClientWithDisableTypes(ClientPtr client, const Params& params);

}  // namespace ombrix::dns
