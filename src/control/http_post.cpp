#include "control/http_post.h"

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/strings.h"
#include "net/http1_io.h"
#include "net/stream.h"

namespace ombrix::control {

namespace http = net::http;

Result<std::string> HttpPost(uint16_t port, const std::string& path) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  asio::io_context io(1);
  asio::ip::tcp::socket sock(io);
  std::error_code ec;
  sock.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return Error::Wrap("dial tcp " + host, Error::FromCode(ec));
  net::TcpStream stream(std::move(sock));
  http::Request req = http::NewRequest("POST", host, path);
  req.headers.Add("Content-Type", "application/json");
  std::optional<Result<http::Response>> resp;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        resp.emplace(co_await http::RoundTrip(stream, req, http::Clock::time_point::max()));
      },
      asio::detached);
  io.run();
  stream.Close();
  if (!resp) return Error::New("http: no response");
  if (!*resp) return resp->error();
  return std::move((*resp)->body);
}

}  // namespace ombrix::control
