// A tiny HTTP/1.1 server made of the server helpers, on 127.0.0.1 at a free port, on a thread of its
// own: what the control API will be, reduced to three routes the tests can see through.
//   /echo   200, body "<method> <target>\n<request body>", header X-Host with the request's Host
//   /close  200 "bye", then the connection closes
//   other   404 "404 page not found\n"
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http1_io.h"

namespace ombrix::net::http::testing {

class TestServer {
 public:
  explicit TestServer(std::chrono::milliseconds request_timeout = std::chrono::seconds(10),
                      Limits limits = {.max_body_bytes = 64 * 1024})
      : timeout_(request_timeout), limits_(limits) {
    const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Connections() const { return connections_; }
  // The errors of failed reads, in order.
  std::vector<Error> ReadErrors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  asio::awaitable<void> Accept() {
    while (true) {
      asio::ip::tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      ++connections_;
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(asio::ip::tcp::socket s) {
    TcpStream stream(std::move(s));
    ServerConn conn(stream, limits_);
    while (true) {
      auto req = co_await conn.ReadRequest(Clock::now() + timeout_);
      if (!req) {
        {
          std::lock_guard lock(mu_);
          errors_.push_back(req.error());
        }
        if (auto resp = ResponseForReadError(req.error())) {
          co_await conn.WriteResponse(*resp, Clock::now() + std::chrono::seconds(5));
        }
        break;
      }
      if (co_await conn.WriteResponse(Handle(*req), Clock::now() + std::chrono::seconds(5)) ||
          !conn.KeepOpen()) {
        break;
      }
    }
    stream.Close();
  }

  static Response Handle(const Request& req) {
    Response resp;
    if (req.Path() == "/echo") {
      resp.body = req.method + " " + req.target + "\n" + req.body;
      if (const std::string* host = req.headers.Get("Host")) resp.headers.Add("X-Host", *host);
    } else if (req.Path() == "/close") {
      resp.body = "bye";
      resp.keep_alive = false;
    } else {
      resp.status = 404;
      resp.body = "404 page not found\n";
    }
    resp.headers.Add("Content-Type", "text/plain; charset=utf-8");
    return resp;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  const std::chrono::milliseconds timeout_;
  const Limits limits_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<Error> errors_;
};

}  // namespace ombrix::net::http::testing
