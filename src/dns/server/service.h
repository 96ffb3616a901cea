// The message service the listeners call: wraps each request in a fresh DnsContext, runs the
// handler chain, and gives EDNS0 requesters an OPT record back.
#pragma once

#include <memory>

#include "dns/chain/middleware.h"
#include "dns/chain/packed_path.h"
#include "dns/server/server.h"

namespace ombrix::dns {

class ChainService final : public QueryService {
 public:
  explicit ChainService(ChainHandler h, std::shared_ptr<const PackedPath> packed = nullptr)
      : handler_(std::move(h)), packed_(std::move(packed)) {}
  asio::awaitable<MsgResult> ServeMsg(async::Context ctx, ConstMsgPtr request) override;
  bool TryPackedReply(std::string_view wire, std::string& out) override {
    return packed_ && packed_->Reply(wire, out);
  }

 private:
  ChainHandler handler_;
  std::shared_ptr<const PackedPath> packed_;  // null for a chain built by hand
};

std::shared_ptr<ChainService> NewChainService(std::shared_ptr<Exchanger> resolver,
                                              std::shared_ptr<const ResolverEnhancer> mapper);

}  // namespace ombrix::dns
