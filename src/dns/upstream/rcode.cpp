/*
 * Maps response-code names to codes and builds clients that answer each query locally with that
 * code.
 */
#include "dns/upstream/rcode.h"

#include <array>
#include <utility>

#include "dns/reply_rules.h"

namespace ombrix::dns {

asio::awaitable<MsgResult> RcodeClient::ExchangeContext(async::Context, ConstMsgPtr query) {
  // ctx is unused because nothing waits, so the answer is ready at once and the error is empty.
  co_return MsgResult{RcodeAnswer(*query, rcode_), {}};
}

namespace {

// NewRcodeClient and RcodeNames both read this one table, so the names accepted and the names
// listed always agree.
constexpr std::array<std::pair<std::string_view, uint16_t>, 6> kNames{{
    {"success", dnsmsg::kRcodeSuccess},
    {"format_error", dnsmsg::kRcodeFormatError},
    {"server_failure", dnsmsg::kRcodeServerFailure},
    {"name_error", dnsmsg::kRcodeNameError},
    {"not_implemented", dnsmsg::kRcodeNotImplemented},
    {"refused", dnsmsg::kRcodeRefused},
}};

}  // namespace

Result<std::shared_ptr<RcodeClient>> NewRcodeClient(const std::string& name) {
  for (const auto& [n, code] : kNames) {
    if (n == name) return std::make_shared<RcodeClient>(code, "rcode://" + name);
  }
  return Error::Format("unsupported RCode type: {}", name);
}

std::vector<std::string_view> RcodeNames() {
  std::vector<std::string_view> names;
  for (const auto& [n, code] : kNames) names.push_back(n);
  return names;
}

}  // namespace ombrix::dns
