/*
 * Turns nghttp3's per-stream callbacks into calls on the stream's Http3ResponseReader, which keeps
 * the final response's status, headers and body. Every header block, interim ones included, is
 * charged against one header budget, and the body against its own ceiling. When a limit is broken,
 * the reader clears what it held, stops and returns an error. The callback then passes that error
 * to the connection's sink with H3_EXCESSIVE_LOAD and still returns 0, so nghttp3 keeps the
 * connection and only that stream is reset.
 */
#include "net/http3_response.h"

#include <charconv>

namespace ombrix::net {

namespace {

// What HTTP/3 counts for one field of a section besides its name and value.
constexpr size_t kFieldOverhead = 32;

// The view borrows nghttp3's buffer, so it is only good during the callback; Header copies what it
// keeps into std::string.
std::string_view View(nghttp3_rcbuf* b) {
  auto v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

Http3ResponseSink* Sink(void* user) {
  return static_cast<Http3ResponseSink*>(user);
}

Http3ResponseReader* Reader(void* stream_user) {
  return static_cast<Http3ResponseReader*>(stream_user);
}

int OnBeginHeaders(nghttp3_conn*, int64_t, void*, void* stream_user) {
  if (auto* r = Reader(stream_user)) r->BeginHeaders();
  return 0;
}

int OnHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
             void* user, void* stream_user) {
  auto* r = Reader(stream_user);
  if (!r) return 0;
  if (Error err = r->Header(View(name), View(value)))
    Sink(user)->FailStream(id, NGHTTP3_H3_EXCESSIVE_LOAD, err);
  return 0;
}

int OnData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t n, void* user, void* stream_user) {
  // Body bytes are credited as they are handed over, whatever becomes of them.
  Sink(user)->ExtendStreamWindow(id, n);
  auto* r = Reader(stream_user);
  if (!r) return 0;
  if (Error err = r->Data({data, n})) Sink(user)->FailStream(id, NGHTTP3_H3_EXCESSIVE_LOAD, err);
  return 0;
}

int OnConsume(nghttp3_conn*, int64_t id, size_t n, void* user, void*) {
  Sink(user)->ExtendStreamWindow(id, n);
  return 0;
}

}  // namespace

void Http3ResponseReader::BeginHeaders() {
  // An interim response is followed by another block; only the final one is kept.
  if (!stopped_ && !final_) resp_.status = 0;
}

Error Http3ResponseReader::Stop(Error err) {
  stopped_ = true;
  resp_.headers.clear();
  resp_.body.clear();
  return err;
}

Error Http3ResponseReader::Header(std::string_view name, std::string_view value) {
  if (stopped_) return {};
  // The sum is taken before the check, so the field that crosses the ceiling is the one that
  // fails; for example ":status" with "200" counts 7 + 3 + 32 = 42 bytes.
  resp_.header_bytes += name.size() + value.size() + kFieldOverhead;
  if (resp_.header_bytes > limits_.max_header_bytes) {
    return Stop(Error::Join("http3: response header block too large", {http::ErrHeaderTooLarge()}));
  }
  if (name == ":status") {
    int status = 0;
    std::from_chars(value.data(), value.data() + value.size(), status);  // nghttp3 checked the digits
    resp_.status = status;
    if (status >= 200) {
      final_ = true;
    } else if (++interim_ > limits_.max_interim) {
      return Stop(Error::Join("http3: too many interim responses", {http::ErrMalformed()}));
    }
    return {};
  }
  // Fields of an interim response are counted, not kept.
  if (final_) resp_.headers.emplace_back(name, value);
  return {};
}

Error Http3ResponseReader::Data(std::span<const uint8_t> data) {
  if (stopped_) return {};
  // Checked before appending, so the body never grows past max_body; a body of exactly max_body
  // bytes is accepted.
  if (resp_.body.size() + data.size() > limits_.max_body) {
    return Stop(Error::Join("http3: response body too large", {http::ErrBodyTooLarge()}));
  }
  resp_.body.append(reinterpret_cast<const char*>(data.data()), data.size());
  return {};
}

Result<Http3Response> Http3ResponseReader::Take() {
  // Only a final status counts: a stream that carried nothing but 1xx blocks ends in this error. A
  // successful Take sets stopped_, so later callbacks leave the moved-from response alone.
  if (!final_) return Error::Join("http3: the stream ended without a final response", {http::ErrMalformed()});
  stopped_ = true;
  return std::move(resp_);
}

void SetResponseCallbacks(nghttp3_callbacks& cb) {
  cb.begin_headers = OnBeginHeaders;
  cb.recv_header = OnHeader;
  cb.recv_data = OnData;
  cb.deferred_consume = OnConsume;
}

void ClientSettings(nghttp3_settings& settings, size_t max_header_bytes) {
  nghttp3_settings_default(&settings);
  // The ceiling is announced to the server so that it knows how large a header section we accept;
  // everything else keeps nghttp3's defaults.
  settings.max_field_section_size = max_header_bytes;
}

}  // namespace ombrix::net
