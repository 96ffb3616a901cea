// The response side of an HTTP/3 request as nghttp3 hands it over: header blocks (interim 1xx
// ones passed over), the body, and the ceilings on what a server can make us hold. Knows nothing of
// QUIC: the connection around it is a Http3ResponseSink, so the same callbacks run over a real
// connection and in the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp3/nghttp3.h>

#include "common/result.h"
#include "net/http1.h"

namespace ombrix::net {

struct Http3Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response only
  std::string body;
  size_t header_bytes = 0;  // accounted bytes of every header block, interim ones included
};

class Http3ResponseReader {
 public:
  struct Limits {
    // Name, value and 32 per field, as HTTP/3 counts a field section; summed over every block.
    size_t max_header_bytes = http::kMaxHeaderBytes;
    int max_interim = http::kMaxInterimResponses;
    size_t max_body = 65535;  // a DNS message is at most this long
  };

  Http3ResponseReader() = default;
  explicit Http3ResponseReader(Limits limits) : limits_(limits) {}

  // The pieces of the response in the order nghttp3 delivers them. A non-empty error means the
  // response broke a limit: the stream is to be reset and the request failed with it. After an
  // error, or after Abandon, everything is ignored.
  void BeginHeaders();
  Error Header(std::string_view name, std::string_view value);
  Error Data(std::span<const uint8_t> data);
  // The stream ended: the response, or an error when no final response came.
  Result<Http3Response> Take();
  // The request is over for the caller (failed, cancelled): nothing more is kept.
  void Abandon() { stopped_ = true; }

  bool Stopped() const { return stopped_; }
  size_t HeaderBytes() const { return resp_.header_bytes; }
  int Interim() const { return interim_; }
  const Http3Response& Peek() const { return resp_; }

 private:
  Error Stop(Error err);

  Limits limits_;
  Http3Response resp_;
  bool final_ = false;
  int interim_ = 0;
  bool stopped_ = false;
};

// What the response callbacks need from the connection around them; nghttp3's connection user
// data must point to one.
class Http3ResponseSink {
 public:
  virtual ~Http3ResponseSink() = default;
  // `n` bytes of stream `id` were consumed: the peer may send that much more.
  virtual void ExtendStreamWindow(int64_t id, size_t n) = 0;
  // The response on stream `id` broke a limit: reset the stream with `app_code` and fail its
  // request with `err`.
  virtual void FailStream(int64_t id, uint64_t app_code, const Error& err) = 0;
};

// Sets the callbacks for the response's headers and body; each stream's user data is its
// Http3ResponseReader (or null: the bytes are credited and dropped). The caller adds the rest.
void SetResponseCallbacks(nghttp3_callbacks& cb);

// A client's settings, with the header ceiling announced to the server.
void ClientSettings(nghttp3_settings& settings, size_t max_header_bytes = http::kMaxHeaderBytes);

}  // namespace ombrix::net
