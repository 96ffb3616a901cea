#include "net/dialer.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "support/fake_upstream.h"
#include "support/messages.h"

namespace ombrix::net {
namespace {

using namespace std::chrono_literals;
using ombrix::testing::RunSync;
using testing::FakeStep;
using testing::FakeUpstream;

class Dialing : public ::testing::Test {
 protected:
  async::Runtime rt_{2};
  SimpleDialer dialer_;
  FakeUpstream up_{[](const dnsmsg::Message&, bool) { return std::vector<FakeStep>{}; }};

  // Dials and reports (error text, remote address, whether a stream); the socket is closed on its executor.
  std::tuple<std::string, std::string, bool> Dial(const std::string& network, const std::string& addr,
                                                  async::Context ctx = {}) {
    return RunSync(rt_.Next(), [&]() -> asio::awaitable<std::tuple<std::string, std::string, bool>> {
      auto c = co_await dialer_.DialContext(ctx, network, addr);
      if (!c) co_return std::tuple{c.error().Text(), std::string(), false};
      auto remote = (*c)->RemoteAddr();
      const bool stream = (*c)->IsStream();
      (*c)->Close();
      co_return std::tuple{std::string(), remote, stream};
    }());
  }
};

TEST_F(Dialing, ConnectsToLiteralsAndNames) {
  const std::string port = std::to_string(up_.Port());
  EXPECT_EQ(Dial("udp", "127.0.0.1:" + port), std::tuple("", "127.0.0.1:" + port, false));
  EXPECT_EQ(Dial("tcp", "127.0.0.1:" + port), std::tuple("", "127.0.0.1:" + port, true));
  // Names come from the system resolver; "localhost" is answered from the hosts file, not the network.
  // It may resolve to ::1 first, where nothing listens: the next address is tried.
  EXPECT_EQ(Dial("tcp", "localhost:" + port), std::tuple("", "127.0.0.1:" + port, true));
}

TEST_F(Dialing, StreamsLeaveWithoutNagle) {
  // Whole messages are written at once; Nagle would hold a second one behind a delayed ACK.
  const std::string addr = "127.0.0.1:" + std::to_string(up_.Port());
  const bool no_delay = RunSync(rt_.Next(), [&]() -> asio::awaitable<bool> {
    auto c = co_await dialer_.DialContext({}, "tcp", addr);
    if (!c) co_return false;
    asio::ip::tcp::no_delay opt;
    (*c)->Tcp().get_option(opt);
    (*c)->Close();
    co_return opt.value();
  }());
  EXPECT_TRUE(no_delay);
}

TEST_F(Dialing, Errors) {
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  cancel();
  const std::string port = std::to_string(up_.Port());
  EXPECT_EQ(std::get<0>(Dial("tcp", "127.0.0.1:" + port, ctx)),
            "dial tcp 127.0.0.1:" + port + ": context canceled");
  EXPECT_EQ(std::get<0>(Dial("udp", "127.0.0.1")),
            "dial udp 127.0.0.1: address 127.0.0.1: missing port in address");
  EXPECT_EQ(std::get<0>(Dial("udp", "127.0.0.1:99999")), "dial udp 127.0.0.1:99999: invalid port \"99999\"");
  EXPECT_EQ(std::get<0>(Dial("ip", "127.0.0.1:53")), "dial ip 127.0.0.1:53: unknown network ip");
}

TEST_F(Dialing, ListenPacketBindsAnEphemeralUnspecifiedAddress) {
  auto local = RunSync(rt_.Next(), [&]() -> asio::awaitable<std::string> {
    auto s = co_await dialer_.ListenPacket({}, "udp", "127.0.0.1:" + std::to_string(up_.Port()));
    if (!s) co_return s.error().Text();
    std::error_code ec;
    s->remote_endpoint(ec);
    if (!ec) co_return "connected";
    auto ep = s->local_endpoint();
    co_return ep.port() == 0 ? "port 0" : ep.address().to_string();
  }());
  EXPECT_EQ(local, "0.0.0.0");

  auto v6 = RunSync(rt_.Next(), [&]() -> asio::awaitable<std::string> {
    auto s = co_await dialer_.ListenPacket({}, "udp", "[2001:db8::1]:443");
    if (!s) co_return s.error().Text();
    co_return s->local_endpoint().address().to_string();
  }());
  // Hosts without IPv6 cannot open the socket at all; where they can, it is the IPv6 wildcard.
  if (v6.find("listen udp") == std::string::npos) {
    EXPECT_EQ(v6, "::");
  }
}

}  // namespace
}  // namespace ombrix::net
