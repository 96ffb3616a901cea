#include "control/http_post.h"

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "async/context.h"
#include "net/dialer.h"
#include "net/http1_io.h"

namespace ombrix::control {

namespace http = net::http;

Result<http::Response> HttpPost(uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto deadline = http::Clock::now() + limit;
  const auto timed = async::WithDeadline(async::Context::Background(), deadline);
  const async::Context& ctx = timed.first;
  http::Request req = http::NewRequest("POST", host, path);
  req.headers.Add("Content-Type", "application/json");
  asio::io_context io(1);
  std::optional<Result<http::Response>> resp;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        net::SimpleDialer dialer;
        auto conn = co_await dialer.DialContext(ctx, "tcp", host);
        if (!conn) {
          resp.emplace(conn.error());
          co_return;
        }
        resp.emplace(co_await http::RoundTrip(
            (*conn)->Stream(), req, deadline,
            http::Limits{.max_header_bytes = 16 * 1024, .max_headers = 32, .max_body_bytes = 16 * 1024}));
        (*conn)->Close();
      },
      asio::detached);
  // Blocks until the one coroutine ends, as nothing else is queued on io.
  io.run();
  // Called once run has returned, when nothing uses ctx any more.
  timed.second();
  // Reached only when the coroutine ended without storing a result.
  if (!resp) return Error::New("http: no response");
  return std::move(*resp);
}

}  // namespace ombrix::control
