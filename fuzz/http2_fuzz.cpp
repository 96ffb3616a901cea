// What an HTTP/2 server sends comes from the network: the client session must turn any bytes into
// responses or errors for the requests in flight, within its limits, and end cleanly. Each outcome
// is checked against the frames as this harness reads them itself: a response has a final status,
// header bytes under the ceiling and a body equal to its stream's DATA frames; a request is
// reported as not processed only when the server refused its stream, when a GOAWAY's last stream
// lies below it, or when it never went out.
//
// Input: the server's bytes, cut into reads at every 0xFF 0xFE pair (so that frame boundaries and
// read boundaries differ as they do on a real connection). Three requests are in flight.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "net/http2.h"

namespace {

using ombrix::net::IoResult;
namespace http = ombrix::net::http;

constexpr size_t kMaxBody = 4096;
constexpr size_t kMaxHeader = 4096;
constexpr size_t kMaxFrame = 16384;  // the client announces no larger frames
constexpr int kRequests = 3;

// A stream whose peer's bytes are the fuzz input; what the client writes is kept.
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
    written_.append(static_cast<const char*>(buf.data()), buf.size());
    co_return IoResult{{}, buf.size()};
  }
  void Cancel() override {}
  void Close() override { closed_ = true; }
  std::string RemoteAddr() const override { return "127.0.0.1:443"; }
  const std::string& Written() const { return written_; }

 private:
  asio::io_context& io_;
  std::deque<std::string> reads_;
  std::string written_;
  bool closed_ = false;
};

uint32_t Be(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Calls `f(type, flags, stream, payload)` for each whole frame of `bytes`, from `from`; stops at
// a frame longer than a peer may send.
template <class F>
void Frames(const std::string& bytes, size_t from, F f) {
  for (size_t at = from; bytes.size() - at >= 9;) {
    const size_t len = Be(bytes, at, 3);
    if (len > kMaxFrame || bytes.size() - at - 9 < len) return;
    f(static_cast<uint8_t>(bytes[at + 3]), static_cast<uint8_t>(bytes[at + 4]),
      Be(bytes, at + 5, 4) & 0x7fffffff, bytes.substr(at + 9, len));
    at += 9 + len;
  }
}

// What the server's frames say, read without the client's code.
struct ServerFrames {
  std::map<uint32_t, std::string> data;  // each stream's DATA up to its END_STREAM, padding removed
  std::set<uint32_t> ended;
  std::set<uint32_t> refused;  // RST_STREAM with REFUSED_STREAM
  std::optional<uint32_t> goaway_last;

  explicit ServerFrames(const std::string& in) {
    bool broken = false;
    Frames(in, 0, [&](uint8_t type, uint8_t flags, uint32_t id, const std::string& p) {
      if (broken) return;
      switch (type) {
        case 0x0: {  // DATA
          std::string body = p;
          if (flags & 0x8) {
            if (body.empty() || static_cast<uint8_t>(body[0]) >= body.size()) {
              broken = true;  // bad padding ends the connection
              return;
            }
            const size_t pad = static_cast<uint8_t>(body[0]);
            body = body.substr(1, body.size() - 1 - pad);
          }
          if (!ended.contains(id)) data[id] += body;
          if (flags & 0x1) ended.insert(id);
          break;
        }
        case 0x1:  // HEADERS
          if (flags & 0x1) ended.insert(id);
          break;
        case 0x3:  // RST_STREAM
          if (p.size() == 4 && Be(p, 0, 4) == 7) refused.insert(id);
          break;
        case 0x7:  // GOAWAY
          if (p.size() >= 8) {
            const uint32_t last = Be(p, 0, 4) & 0x7fffffff;
            goaway_last = goaway_last ? std::min(*goaway_last, last) : last;
          }
          break;
        default:
          break;
      }
    });
  }
};

// The streams the client opened: those of its HEADERS frames, after the 24-byte preface.
std::set<uint32_t> Opened(const std::string& written) {
  std::set<uint32_t> ids;
  if (written.size() < 24) return ids;
  Frames(written, 24, [&](uint8_t type, uint8_t, uint32_t id, const std::string&) {
    if (type == 0x1) ids.insert(id);
  });
  return ids;
}

// Kept out of the extern "C" function: g++ 12 gives a coroutine lambda inside one a symbol name
// that collides with its own frame's.
void RunSession(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::deque<std::string> reads;
  std::string joined;
  size_t start = 0;
  for (size_t cut; (cut = in.find("\xff\xfe", start)) != std::string::npos; start = cut + 2) {
    if (cut > start) reads.push_back(in.substr(start, cut - start));
  }
  if (start < in.size()) reads.push_back(in.substr(start));
  for (const auto& r : reads) joined += r;

  asio::io_context io;
  auto stream = std::make_shared<ScriptedStream>(io, std::move(reads));
  http::Http2Session::Options opts;
  opts.max_body_bytes = kMaxBody;
  opts.max_header_bytes = kMaxHeader;
  auto session = http::Http2Session::Start(stream, opts);
  if (!session) std::abort();
  std::optional<ombrix::Result<http::Response>> results[kRequests];
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(
        io,
        [s = *session, i, &results]() -> asio::awaitable<void> {
          auto req = http::NewRequest("GET", "dns.example", "/dns-query?dns=" + std::to_string(i));
          req.headers.Add("Accept", "application/dns-message");
          results[i] = co_await s->RoundTrip({}, req);
        },
        asio::detached);
  }
  io.run();

  const ServerFrames server(joined);
  const std::set<uint32_t> opened = Opened(stream->Written());
  for (int i = 0; i < kRequests; ++i) {
    // The input ends in the end of the stream: every request has its answer or its error by then.
    if (!results[i]) std::abort();
    const auto& r = *results[i];
    // Requests go out in the order they were made, on odd stream IDs from 1.
    const uint32_t id = 2 * static_cast<uint32_t>(i) + 1;
    if (r) {
      if (!opened.contains(id) || r->status < 200 || r->status > 999) std::abort();
      size_t header_bytes = 7 + 3 + 32;  // :status
      for (const auto& h : r->headers) header_bytes += h.name.size() + h.value.size() + 32;
      if (header_bytes > kMaxHeader) std::abort();
      auto body = server.data.find(id);
      if (r->body != (body == server.data.end() ? std::string() : body->second)) std::abort();
      if (!server.ended.contains(id)) std::abort();
      continue;
    }
    const ombrix::Error& err = r.error();
    if (err.Text().find("http2: http2:") != std::string::npos) std::abort();
    if (err.Is(http::ErrUnprocessed())) {
      const bool refused = server.refused.contains(id) || (server.goaway_last && id > *server.goaway_last);
      if (opened.contains(id) && !refused) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunSession(data, size);
  return 0;
}
