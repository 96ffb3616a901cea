// The fixed-answer client: answers every query locally with one response code, sends nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "dns/upstream/client.h"

namespace ombrix::dns {

class RcodeClient final : public DnsClient {
 public:
  RcodeClient(uint16_t rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}

  std::string Address() const override { return addr_; }
  // The query itself, as a response with the client's rcode (RcodeAnswer: AD clear).
  asio::awaitable<MsgResult> ExchangeContext(async::Context ctx, ConstMsgPtr query) override;

  uint16_t Rcode() const { return rcode_; }

 private:
  uint16_t rcode_;
  std::string addr_;
};

// From the names "success", "format_error", "server_failure", "name_error", "not_implemented" and
// "refused" (exactly so); any other name is the error "unsupported RCode type: <name>".
Result<std::shared_ptr<RcodeClient>> NewRcodeClient(const std::string& name);

// The names NewRcodeClient accepts, in the order of their codes.
std::vector<std::string_view> RcodeNames();

}  // namespace ombrix::dns
