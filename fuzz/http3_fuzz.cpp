// What an HTTP/3 server sends comes from the network: on the request streams, on its control
// stream and on its QPACK streams. The client's response side (nghttp3 with our callbacks and
// ceilings, as on a real connection but without QUIC under it) must turn any bytes into a response
// or an error per request, never holding more header bytes or body than its ceilings allow. Each
// response is checked against the frames as this harness reads them itself: a final status, header
// bytes under the ceiling, and a body equal to the stream's DATA frames.
//
// Input: pieces of the server's streams. Each piece is a selector byte (bits 0-2: request stream 0,
// 4 or 8, the server's control stream, its QPACK encoder or decoder stream; bit 3: the stream ends
// with this piece), a length byte, and that many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nghttp3/nghttp3.h>

#include "net/http3_response.h"

namespace {

using ombrix::Error;
using ombrix::Result;
using ombrix::net::Http3Response;
using ombrix::net::Http3ResponseReader;

constexpr size_t kMaxHeader = 4096;
constexpr size_t kMaxBody = 4096;
constexpr int64_t kRequests[] = {0, 4, 8};
// The server's unidirectional streams: control, QPACK encoder, QPACK decoder.
constexpr int64_t kServerStreams[] = {3, 7, 11};

struct Request {
  Http3ResponseReader reader{Http3ResponseReader::Limits{kMaxHeader, 16, kMaxBody}};
  std::string fed;  // the stream's bytes as handed to nghttp3
  bool fin = false;
  bool reset = false;  // by the client (a ceiling) or at nghttp3's request
  std::optional<Result<Http3Response>> result;
};

class Harness final : public ombrix::net::Http3ResponseSink {
 public:
  std::map<int64_t, Request> requests;

  void ExtendStreamWindow(int64_t, size_t) override {}
  void FailStream(int64_t id, uint64_t, const Error& err) override {
    // The stream is reset: nothing more of it arrives.
    auto& r = requests.at(id);
    r.reset = true;
    if (!r.result) r.result = err;
  }
  Request* Find(int64_t id) {
    auto it = requests.find(id);
    return it == requests.end() ? nullptr : &it->second;
  }
  static Harness* Self(void* user) {
    return static_cast<Harness*>(static_cast<ombrix::net::Http3ResponseSink*>(user));
  }
};

int OnEndStream(nghttp3_conn*, int64_t id, void* user, void*) {
  if (Request* r = Harness::Self(user)->Find(id); r && !r->result) r->result = r->reader.Take();
  return 0;
}

int OnReset(nghttp3_conn*, int64_t id, uint64_t, void* user, void*) {
  if (Request* r = Harness::Self(user)->Find(id)) {
    r->reset = true;
    if (!r->result) r->result = Error::New("reset");
  }
  return 0;
}

uint64_t Varint(std::string_view s, size_t& at, bool& ok) {
  if (at >= s.size()) {
    ok = false;
    return 0;
  }
  const size_t len = size_t{1} << (static_cast<uint8_t>(s[at]) >> 6);
  if (s.size() - at < len) {
    ok = false;
    return 0;
  }
  uint64_t v = static_cast<uint8_t>(s[at]) & 0x3f;
  for (size_t i = 1; i < len; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  at += len;
  return v;
}

// The DATA payloads of a request stream's bytes, the last one possibly cut short.
std::string DataOf(std::string_view s) {
  std::string out;
  for (size_t at = 0; at < s.size();) {
    bool ok = true;
    const uint64_t type = Varint(s, at, ok);
    const uint64_t len = Varint(s, at, ok);
    if (!ok) break;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(len, s.size() - at));
    if (type == 0x0) out.append(s.substr(at, take));
    at += take;
  }
  return out;
}

void Run(const uint8_t* data, size_t size) {
  Harness h;
  for (int64_t id : kRequests) h.requests[id];

  nghttp3_callbacks cb{};
  ombrix::net::SetResponseCallbacks(cb);
  cb.end_stream = OnEndStream;
  cb.reset_stream = OnReset;
  cb.stop_sending = OnReset;
  nghttp3_settings settings;
  ombrix::net::ClientSettings(settings, kMaxHeader);
  nghttp3_conn* conn = nullptr;
  ombrix::net::Http3ResponseSink* sink = &h;
  if (nghttp3_conn_client_new(&conn, &cb, &settings, nghttp3_mem_default(), sink) != 0) std::abort();
  if (nghttp3_conn_bind_control_stream(conn, 2) != 0 || nghttp3_conn_bind_qpack_streams(conn, 6, 10) != 0)
    std::abort();
  static const std::string kNames[] = {":method", ":scheme", ":authority", ":path", "accept"};
  static const std::string kValues[] = {"GET", "https", "dns.example",
                                        "/dns-query?dns=AAABAAABAAAAAAAAAWEEdGVzdAAAAQAB",
                                        "application/dns-message"};
  nghttp3_nv nva[5];
  for (int i = 0; i < 5; ++i) {
    nva[i] = {reinterpret_cast<uint8_t*>(const_cast<char*>(kNames[i].data())),
              reinterpret_cast<uint8_t*>(const_cast<char*>(kValues[i].data())), kNames[i].size(),
              kValues[i].size(), NGHTTP3_NV_FLAG_NONE};
  }
  for (int64_t id : kRequests) {
    if (nghttp3_conn_submit_request(conn, id, nva, 5, nullptr, &h.requests[id].reader) != 0) std::abort();
  }
  // What the client sends goes nowhere, but it goes: nghttp3 expects its streams written.
  for (;;) {
    int64_t id = -1;
    int fin = 0;
    nghttp3_vec vec[8];
    const auto n = nghttp3_conn_writev_stream(conn, &id, &fin, vec, 8);
    if (n < 0) std::abort();
    if (id < 0) break;
    size_t bytes = 0;
    for (nghttp3_ssize i = 0; i < n; ++i) bytes += vec[i].len;
    if (nghttp3_conn_add_write_offset(conn, id, bytes) != 0) std::abort();
    if (bytes == 0 && !fin) break;
  }

  std::set<int64_t> ended;
  bool broken = false;
  for (size_t at = 0; at + 2 <= size && !broken;) {
    const uint8_t sel = data[at];
    const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    const std::string_view piece(reinterpret_cast<const char*>(data + at + 2), len);
    at += 2 + len;
    const int which = sel & 7;
    const int64_t id = which < 3 ? kRequests[which] : which < 6 ? kServerStreams[which - 3] : kRequests[0];
    const bool fin = sel & 8;
    if (ended.contains(id)) continue;  // QUIC delivers nothing after the end
    Request* r = h.Find(id);
    if (r && r->reset) continue;  // nor after a reset
    if (fin) ended.insert(id);
    if (r) {
      r->fed += piece;
      r->fin = fin;
    }
    const auto n = nghttp3_conn_read_stream(conn, id, reinterpret_cast<const uint8_t*>(piece.data()),
                                            piece.size(), fin ? 1 : 0);
    // A connection error ends everything: every open request fails with it.
    if (n < 0) broken = true;
    for (auto& [rid, req] : h.requests) {
      // Whatever the server sends, what is kept stays under the ceilings.
      const Http3Response& kept = req.reader.Peek();
      size_t kept_bytes = 0;
      for (const auto& [name, value] : kept.headers) kept_bytes += name.size() + value.size() + 32;
      if (kept_bytes > kMaxHeader || kept.body.size() > kMaxBody) std::abort();
      if (req.reader.Interim() > 17) std::abort();
    }
  }

  for (auto& [id, req] : h.requests) {
    if (!req.result || !*req.result) continue;
    const Http3Response& resp = **req.result;
    // Only a stream that ended can carry a whole response, and only when nothing broke before.
    if (!req.fin || req.reset) std::abort();
    if (resp.status < 200 || resp.status > 999) std::abort();
    if (resp.header_bytes > kMaxHeader) std::abort();
    if (resp.body != DataOf(req.fed)) std::abort();
  }
  nghttp3_conn_del(conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
