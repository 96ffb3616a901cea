// What an HTTP/2 server sends comes from the network: the client session must turn any bytes into
// responses or errors for the requests in flight, within its limits, and end cleanly.
//
// Input: the server's bytes, cut into reads at every 0xFF 0xFE pair (so that frame boundaries and
// read boundaries differ as they do on a real connection). Three requests are in flight.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/http2.h"

namespace {

using ombrix::net::IoResult;

// A stream whose peer's bytes are the fuzz input; what the client writes is dropped.
class ScriptedStream final : public ombrix::net::Stream {
 public:
  ScriptedStream(asio::io_context& io, std::deque<std::string> reads) : io_(io), reads_(std::move(reads)) {}
  asio::any_io_executor get_executor() override { return io_.get_executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    // Each read waits its turn, as one from a socket would, so requests go out in between.
    co_await asio::post(io_, asio::use_awaitable);
    if (closed_ || reads_.empty()) co_return IoResult{asio::error::eof, 0};
    std::string& front = reads_.front();
    const size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) reads_.pop_front();
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> Write(asio::const_buffer buf) override {
    if (closed_) co_return IoResult{asio::error::broken_pipe, 0};
    co_return IoResult{{}, buf.size()};
  }
  void Cancel() override {}
  void Close() override { closed_ = true; }
  std::string RemoteAddr() const override { return "127.0.0.1:443"; }

 private:
  asio::io_context& io_;
  std::deque<std::string> reads_;
  bool closed_ = false;
};

// Kept out of the extern "C" function: g++ 12 gives a coroutine lambda inside one a symbol name
// that collides with its own frame's.
void RunSession(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::deque<std::string> reads;
  size_t start = 0;
  for (size_t cut; (cut = in.find("\xff\xfe", start)) != std::string::npos; start = cut + 2) {
    if (cut > start) reads.push_back(in.substr(start, cut - start));
  }
  if (start < in.size()) reads.push_back(in.substr(start));

  asio::io_context io;
  auto stream = std::make_shared<ScriptedStream>(io, std::move(reads));
  ombrix::net::http::Http2Session::Options opts;
  opts.max_body_bytes = 4096;
  opts.max_header_bytes = 4096;
  auto session = ombrix::net::http::Http2Session::Start(stream, opts);
  if (!session) std::abort();
  int finished = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [s = *session, i, &finished]() -> asio::awaitable<void> {
          auto req =
              ombrix::net::http::NewRequest("GET", "dns.example", "/dns-query?dns=" + std::to_string(i));
          req.headers.Add("Accept", "application/dns-message");
          auto r = co_await s->RoundTrip({}, req);
          if (r && (r->status < 100 || r->status > 999 || r->body.size() > 4096)) std::abort();
          ++finished;
        },
        asio::detached);
  }
  io.run();
  // The input ends in the end of the stream: every request has its answer or its error by then.
  if (finished != 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunSession(data, size);
  return 0;
}
