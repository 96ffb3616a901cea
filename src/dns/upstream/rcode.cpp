#include "dns/upstream/rcode.h"

#include <array>
#include <utility>

namespace ombrix::dns {

asio::awaitable<MsgResult> rcodeClient::ExchangeContext(async::Context, ConstMsgPtr query) {
  auto reply = std::make_shared<dnsmsg::Message>(*query);
  reply->response = true;
  reply->rcode = rcode_;
  co_return MsgResult{std::move(reply), {}};
}

Result<std::shared_ptr<rcodeClient>> newRCodeClient(const std::string& name) {
  static constexpr std::array<std::pair<std::string_view, uint16_t>, 6> kNames{{
      {"success", dnsmsg::RcodeSuccess},
      {"format_error", dnsmsg::RcodeFormatError},
      {"server_failure", dnsmsg::RcodeServerFailure},
      {"name_error", dnsmsg::RcodeNameError},
      {"not_implemented", dnsmsg::RcodeNotImplemented},
      {"refused", dnsmsg::RcodeRefused},
  }};
  for (const auto& [n, code] : kNames) {
    if (n == name) return std::make_shared<rcodeClient>(code, "rcode://" + name);
  }
  return Error::Format("unsupported RCode type: {}", name);
}

}  // namespace ombrix::dns
