/*
 * Adds an EDNS0 client-subnet option to outgoing queries. wrapClientWithEdns0Subnet reads the
 * "ecs" and "ecs-override" params once and wraps the client. Each exchange then sets the option on
 * a private copy of the shared read-only query and hands that copy to the inner client.
 */
#include "dns/edns0_subnet.h"

#include "log/log.h"

namespace ombrix::dns {

std::string edns0SubnetData(const netip::IPPrefix& prefix) {
  const auto addr = prefix.Addr();
  const int bits = prefix.Bits();
  std::string data;
  const uint16_t family = addr.Is4() ? 1 : 2;
  data += static_cast<char>(family >> 8);
  data += static_cast<char>(family & 0xff);
  data += static_cast<char>(bits);
  data += '\0';  // scope prefix length
  const auto bytes = addr.Bytes();
  const size_t n = (static_cast<size_t>(bits) + 7) / 8;
  for (size_t i = 0; i < n && i < bytes.size(); ++i) {
    uint8_t b = bytes[i];
    const int covered = bits - static_cast<int>(i) * 8;
    if (covered < 8) b &= static_cast<uint8_t>(0xff << (8 - covered));
    data += static_cast<char>(b);
  }
  return data;
}

bool setEdns0Subnet(dnsmsg::Message& msg, const netip::IPPrefix& prefix, bool override) {
  dnsmsg::RR* opt = msg.IsEdns0();
  dnsmsg::rdata::EdnsOption* ecs = nullptr;
  if (opt) {
    if (auto* o = std::get_if<dnsmsg::rdata::OPT>(&opt->data)) {
      for (auto& option : o->options) {
        if (option.code == dnsmsg::kEdns0Subnet) {
          ecs = &option;
          break;
        }
      }
    } else {
      // An OPT record whose data is not the OPT alternative is reset to an empty option list, so
      // the std::get below finds the right alternative.
      opt->data = dnsmsg::rdata::OPT{};
    }
  }
  // An option that is already present stays as it is unless override is set.
  if (ecs && !override) return false;
  if (!opt) {
    msg.extra.push_back(dnsmsg::NewOPT(0, false));
    opt = &msg.extra.back();
  }
  auto& options = std::get<dnsmsg::rdata::OPT>(opt->data).options;
  if (!ecs) {
    options.push_back({dnsmsg::kEdns0Subnet, {}});
    ecs = &options.back();
  }
  ecs->code = dnsmsg::kEdns0Subnet;
  ecs->data = edns0SubnetData(prefix);
  return true;
}

asio::awaitable<MsgResult> clientWithEdns0Subnet::ExchangeContext(context::Context ctx, ConstMsgPtr query) {
  auto copy = std::make_shared<dnsmsg::Message>(*query);
  setEdns0Subnet(*copy, ecsPrefix_, ecsOverride_);
  co_return co_await inner_->ExchangeContext(std::move(ctx), std::move(copy));
}

ClientPtr wrapClientWithEdns0Subnet(ClientPtr client, const Params& params) {
  auto it = params.find("ecs");
  // A missing or empty ecs value leaves the client unwrapped.
  if (it == params.end() || it->second.empty()) return client;
  const std::string& value = it->second;
  netip::IPPrefix prefix;
  if (auto p = netip::IPPrefix::Parse(value)) {
    prefix = *p;
  } else {
    std::string zone;
    auto a = netip::IPAddr::Parse(value, &zone);
    if (!a) {
      log::Warnln("DNS [{}] config with invalid ecs: {}", client->Address(), value);
      return client;
    }
    prefix = netip::IPPrefix(*a, a->BitLen());
  }
  log::Debugln("DNS [{}] config with ecs: {}/{}", client->Address(), prefix.Addr().String(), prefix.Bits());
  auto ov = params.find("ecs-override");
  // Only the exact text "true" turns override on.
  const bool override = ov != params.end() && ov->second == "true";
  return std::make_shared<clientWithEdns0Subnet>(std::move(client), prefix, override);
}

}  // namespace ombrix::dns
