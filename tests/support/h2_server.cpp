/*
 * Serves HTTP/2 on each TLS connection by driving nghttp2 in memory mode. Bytes read go to
 * nghttp2_session_mem_recv, whose callbacks record each stream's request fields in a
 * per-connection Conn and queue streams whose request has ended. Serve answers queued streams one
 * by one from the script, and Flush writes nghttp2's queued output to the connection.
 */
#include "support/h2_server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <deque>
#include <map>
#include <thread>

namespace ombrix::testing {

namespace {

// Lives on Serve's stack for the whole session; callbacks reach it as the session's user pointer.
struct Conn {
  H2TestServer* server = nullptr;
  std::map<int32_t, H2Request> requests;
  std::deque<int32_t> ready;                                 // requests complete, in arrival order
  std::map<int32_t, std::pair<std::string, size_t>> bodies;  // to send, and how much went
  std::atomic<int>* pings = nullptr;
};

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
  if (f->hd.type == NGHTTP2_HEADERS) static_cast<Conn*>(user)->requests[f->hd.stream_id] = {};
  return 0;
}

// Pseudo-headers other than the three named are dropped; regular fields keep their order and
// duplicates.
int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto& req = static_cast<Conn*>(user)->requests[f->hd.stream_id];
  const std::string n(reinterpret_cast<const char*>(name), namelen);
  const std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    req.method = v;
  } else if (n == ":path") {
    req.path = v;
  } else if (n == ":authority") {
    req.authority = v;
  } else if (n[0] != ':') {
    req.headers.emplace_back(n, v);
  }
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto* c = static_cast<Conn*>(user);
  // END_STREAM on HEADERS or on the last DATA frame marks the request complete. Only non-ACK
  // PINGs, those the client sent, are counted.
  if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
      (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    c->ready.push_back(f->hd.stream_id);
  }
  if (f->hd.type == NGHTTP2_PING && !(f->hd.flags & NGHTTP2_FLAG_ACK)) c->pings->fetch_add(1);
  return 0;
}

ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                 nghttp2_data_source*, void* user) {
  auto& [body, sent] = static_cast<Conn*>(user)->bodies[id];
  // Copies at most len bytes per call: a 20000-byte body with len 16384 goes as 16384, then 3616
  // with EOF.
  const size_t n = std::min(len, body.size() - sent);
  std::copy_n(body.data() + sent, n, buf);
  sent += n;
  if (sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

nghttp2_nv Nv(const std::string& n, const std::string& v) {
  // Points into n and v without copying, so both must outlive the submit call.
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
}

// Drains nghttp2's queued output; false on a library error or a failed write, which ends Serve.
bool Flush(nghttp2_session* s, TlsConn& conn) {
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(s, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!conn.Write(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n))))
      return false;
  }
}

}  // namespace

H2TestServer::H2TestServer(H2Script script, TlsTestServer::Options opts)
    : script_(std::move(script)),
      tls_(
          [&] {
            if (opts.alpn.empty()) opts.alpn = {"h2"};
            return opts;
          }(),
          [this](TlsConn& c) { Serve(c); }) {}

void H2TestServer::Serve(TlsConn& conn) {
  Conn c;
  c.server = this;
  c.pings = &pings_;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session* s = nullptr;
  nghttp2_session_server_new(&s, cbs, &c);
  nghttp2_session_callbacks_del(cbs);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  // Submitted before anything is read, so the first Flush sends the server's SETTINGS.
  nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings, 1);

  bool open = Flush(s, conn);
  while (open) {
    while (open && !c.ready.empty()) {
      const int32_t id = c.ready.front();
      c.ready.pop_front();
      requests_.fetch_add(1);
      const H2Reply reply = script_(c.requests[id]);
      // The script and its delay run on this connection's thread, so other streams of the
      // connection wait meanwhile.
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      switch (reply.kind) {
        case H2Reply::kRespond: {
          const std::string status = std::to_string(reply.status);
          const std::string length = std::to_string(reply.body.size());
          static const std::string kStatus = ":status", kLength = "content-length", kEarly = "103";
          for (const auto& fields : reply.interim) {
            std::vector<nghttp2_nv> early = {Nv(kStatus, kEarly)};
            for (const auto& [n, v] : fields) early.push_back(Nv(n, v));
            nghttp2_submit_headers(s, NGHTTP2_FLAG_NONE, id, nullptr, early.data(), early.size(), nullptr);
          }
          std::vector<nghttp2_nv> nva = {Nv(kStatus, status), Nv(kLength, length)};
          for (const auto& [n, v] : reply.headers) nva.push_back(Nv(n, v));
          // The body is copied here because `reply` goes out of scope before Flush has nghttp2
          // call ReadBody.
          c.bodies[id] = {reply.body, 0};
          nghttp2_data_provider prd{};
          prd.read_callback = ReadBody;
          // With no body no data provider is given, so the HEADERS frame ends the stream;
          // content-length is "0" then.
          nghttp2_submit_response(s, id, nva.data(), nva.size(), reply.body.empty() ? nullptr : &prd);
          break;
        }
        case H2Reply::kReset:
          nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, reply.code);
          break;
        case H2Reply::kGoaway:
          // Client streams are odd, so id - 2 is the previous one: stream 5 names 3; stream 1
          // gives -1, clamped to 0.
          nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, std::max(0, id - 2), reply.code, nullptr, 0);
          break;
        case H2Reply::kSilent:
          break;
        case H2Reply::kClose:
          open = false;
          break;
      }
      open = open && Flush(s, conn);
    }
    if (!open) break;
    const std::string in = conn.ReadSome();
    if (in.empty() ||
        nghttp2_session_mem_recv(s, reinterpret_cast<const uint8_t*>(in.data()), in.size()) < 0) {
      break;
    }
    // Sends what nghttp2 queued in answer, such as PING and SETTINGS acknowledgements.
    open = Flush(s, conn);
  }
  nghttp2_session_del(s);
}

}  // namespace ombrix::testing
