/*
 * Drives an nghttp2 client session over a Stream with three coroutines on the stream's executor:
 * ReadLoop feeds received bytes to nghttp2, WriteLoop sends the frames nghttp2 has queued, and
 * TimerLoop handles pings, idle closing and the close deadline. A request becomes a StreamState
 * that RoundTrip posts to Submit. nghttp2's callbacks fill in its response, and OnStreamClose
 * hands the result to the waiting caller through its one-shot. The loops wake one another by
 * cancelling timers: Kick cancels write_wake_, and ping or closing changes cancel timer_ so that
 * the next wake-up is recomputed. End is the only place that sets ended_; it fails every request
 * still in the map and closes the stream.
 */
#include "net/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/event.h"
#include "async/wait.h"

namespace ombrix::net::http {

namespace {

// Awaited timer waits report cancellation as a value instead of throwing, since cancelling a timer
// is how the loops are woken.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// nghttp2_nv takes non-const pointers; the result points into both strings, so they must outlive
// the nghttp2 call that reads them.
nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::string Lower(std::string s) {
  // The unsigned char cast keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Error Nghttp2Error(std::string_view what, long rc) {
  return Error::New("http2: " + std::string(what) + ": " + nghttp2_strerror(static_cast<int>(rc)));
}

}  // namespace

// One shared instance that other errors are joined to, so a caller can tell a request that may be
// sent again on another connection.
const Error& ErrUnprocessed() {
  static const Error kE = Error::New("http2: request not processed by the server");
  return kE;
}

// Everything about one request, shared between the caller's RoundTrip and the session: the map and
// the callbacks reach it on the session's executor, and done carries the result across.
struct Http2Session::StreamState {
  Request req;
  std::string scheme;
  std::string authority;
  std::vector<std::string> names;  // lower-cased header names, kept alive for nghttp2
  size_t body_sent = 0;
  int32_t id = -1;
  bool cancelled = false;  // the caller left; nothing is delivered
  bool final_headers = false;
  size_t header_bytes = 0;  // every block of the response, interim ones included
  int interim = 0;
  Response resp;
  Error err;  // a failure we found ourselves (too large); the stream is reset
  async::OneShot<Result<Response>> done;
};

struct Http2Session::Callbacks {
  static Http2Session* Self(void* user) { return static_cast<Http2Session*>(user); }
  static StreamState* Stream(nghttp2_session* s, int32_t id) {
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(s, id));
  }

  // Every received frame counts as a sign of life for TimerLoop. A GOAWAY records the last stream
  // the server will process, which Submit, OnStreamClose and End use to refuse requests or mark
  // them as unprocessed.
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Session* self = Self(user);
    self->Touch();
    switch (frame->hd.type) {
      case NGHTTP2_GOAWAY:
        self->goaway_last_stream_ = frame->goaway.last_stream_id;
        self->usable_.store(false, std::memory_order_release);
        break;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
          self->ping_outstanding_ = false;
          self->timer_.cancel();  // the next check is due sooner than the ping's time-out
        }
        break;
      default:
        break;
    }
    return 0;
  }

  // Runs at the start of each HEADERS block. Until a final status has arrived, the status and
  // fields of the previous interim block are cleared, so only the final response's fields remain;
  // after that, a trailer block adds to them.
  static int OnBeginHeaders(nghttp2_session* s, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (StreamState* st = Stream(s, frame->hd.stream_id)) {
      // An interim (1xx) response is followed by the final one; trailers add to the final one.
      if (!st->final_headers) {
        st->resp.status = 0;
        st->resp.headers = Headers();
      }
    }
    return 0;
  }

  static int OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamState* st = Stream(s, frame->hd.stream_id);
    if (!st || st->err) return 0;
    // Each field counts as name plus value plus 32 bytes, as max_header_bytes is defined:
    // content-type: text/html adds 12 + 9 + 32 = 53. Once over the limit the stream is reset, and
    // its remaining fields are skipped by the st->err check above.
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > Self(user)->opts_.max_header_bytes) {
      st->err = Error::Join("http2: response header block too large", {ErrHeaderTooLarge()});
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_CANCEL);
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      // Example: "204" gives 2, then 20, then 204.
      for (char c : v) status = status * 10 + (c - '0');  // nghttp2 checked it is three digits
      st->resp.status = status;
      // Any status of 200 or more is final. Interim statuses are counted only before it, and one
      // more than kMaxInterimResponses resets the stream as malformed.
      if (status >= 200) {
        st->final_headers = true;
      } else if (!st->final_headers && ++st->interim > kMaxInterimResponses) {
        st->err = Error::Join("http2: too many interim responses", {ErrMalformed()});
        nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_CANCEL);
      }
      return 0;
    }
    st->resp.headers.Add(std::string(n), std::string(v));
    return 0;
  }

  static int OnDataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    StreamState* st = Stream(s, id);
    if (!st || st->err) return 0;
    // The check comes before appending, so the body never grows past max_body_bytes; the reset
    // stream then ends with st->err in OnStreamClose.
    if (st->resp.body.size() + len > Self(user)->opts_.max_body_bytes) {
      st->err = Error::Join("http2: response body too large", {ErrBodyTooLarge()});
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    st->resp.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // Runs once per stream. The state leaves the map and the active count first, and an emptied map
  // starts the idle clock or carries out a pending CloseWhenIdle.
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    Http2Session* self = Self(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    std::shared_ptr<StreamState> st = std::move(it->second);
    self->streams_.erase(it);
    self->active_.fetch_sub(1, std::memory_order_relaxed);
    if (self->streams_.empty()) {
      self->idle_since_ = Clock::now();
      if (self->close_when_idle_) self->BeginClose();
    }
    if (st->cancelled) return 0;
    // The outcome is chosen in this order: our own error; a clean end after a final response; a
    // refused stream, or one above the GOAWAY's last stream with no final headers, which may be
    // sent again; anything else is a stream error. Example: with a GOAWAY naming stream 5, stream
    // 7 closing without headers yields ErrUnprocessed.
    if (st->err) {
      st->done.Send(st->err);
    } else if (code == NGHTTP2_NO_ERROR && st->final_headers) {
      st->done.Send(std::move(st->resp));
    } else if (code == NGHTTP2_REFUSED_STREAM ||
               (self->goaway_last_stream_ >= 0 && id > self->goaway_last_stream_ && !st->final_headers)) {
      st->done.Send(Error::Join(
          fmt::format("http2: stream {} not processed by the server ({})", id, nghttp2_http2_strerror(code)),
          {ErrUnprocessed()}));
    } else {
      st->done.Send(Error::Format("http2: stream error: stream ID {}; {}", id, nghttp2_http2_strerror(code)));
    }
    return 0;
  }

  // Copies as much of the remaining body as fits into nghttp2's buffer and flags the end once
  // body_sent reaches the body's size. If nghttp2 offers 16384 bytes each time, a 40000-byte body
  // ends on the third call.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* st = static_cast<StreamState*>(src->ptr);
    const size_t n = std::min(len, st->req.body.size() - st->body_sent);
    std::copy_n(st->req.body.data() + st->body_sent, n, buf);
    st->body_sent += n;
    if (st->body_sent == st->req.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

// write_wake_ expires at the end of time, so a wait on it ends only when Kick cancels it.
Http2Session::Http2Session(std::shared_ptr<Stream> stream, Options opts, std::function<void()> on_end)
    : stream_(std::move(stream)),
      opts_(opts),
      on_end_(std::move(on_end)),
      write_wake_(stream_->get_executor(), asio::steady_timer::time_point::max()),
      timer_(stream_->get_executor()),
      last_frame_(Clock::now()),
      idle_since_(last_frame_) {}

Http2Session::~Http2Session() {
  if (session_) nghttp2_session_del(session_);
}

// Creates the client session with this object as the user data of every callback. The settings
// turn off server push and announce the header limit; they are only queued here and go out with
// WriteLoop's first batch.
Error Http2Session::Init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rc = nghttp2_session_callbacks_new(&cbs); rc != 0) return Nghttp2Error("callbacks", rc);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::OnStreamClose);
  const int rc = nghttp2_session_client_new(&session_, cbs, this);
  // nghttp2 keeps its own copy of the callback table, so the table is freed whether or not the
  // session was created.
  nghttp2_session_callbacks_del(cbs);
  if (rc != 0) return Nghttp2Error("session", rc);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opts_.max_header_bytes)},
  };
  if (int s = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); s != 0) {
    return Nghttp2Error("settings", s);
  }
  return {};
}

Result<std::shared_ptr<Http2Session>> Http2Session::Start(std::shared_ptr<Stream> stream, Options opts,
                                                          std::function<void()> on_end) {
  // Init runs before any loop starts, so a failed set-up spawns no coroutine.
  std::shared_ptr<Http2Session> self(new Http2Session(std::move(stream), opts, std::move(on_end)));
  if (Error err = self->Init()) return err;
  auto ex = self->stream_->get_executor();
  // Each loop receives its own owning pointer, so the session lives while any loop runs, even
  // after every caller has let it go.
  asio::co_spawn(ex, self->ReadLoop(self), asio::detached);
  asio::co_spawn(ex, self->WriteLoop(self), asio::detached);
  asio::co_spawn(ex, self->TimerLoop(self), asio::detached);
  return self;
}

void Http2Session::Touch() {
  last_frame_ = Clock::now();
}

void Http2Session::Kick() {
  write_wake_.cancel();
}

// Does its work once. Requests are failed from a moved-out map, so streams_ is already empty while
// the one-shots are sent. Cancelling both timers wakes WriteLoop and TimerLoop, which then see
// ended_ and return.
void Http2Session::End(const Error& why) {
  if (ended_) return;
  ended_ = true;
  end_error_ = why;
  usable_.store(false, std::memory_order_release);
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    active_.fetch_sub(1, std::memory_order_relaxed);
    if (st->cancelled) continue;
    if (goaway_last_stream_ >= 0 && id > goaway_last_stream_ && !st->final_headers) {
      st->done.Send(Error::Join(why.Text(), {why, ErrUnprocessed()}));
    } else {
      st->done.Send(why);
    }
  }
  stream_->Close();
  timer_.cancel();
  write_wake_.cancel();
  silence_.reset();
  // The callback is taken out of on_end_ before it is called, so the session no longer holds it or
  // anything it captures.
  if (on_end_) std::exchange(on_end_, nullptr)();
}

void Http2Session::WatchSilence() {
  // A watch starts only while requests are in flight and none is pending, so writes do not stack
  // up watches.
  if (streams_.empty() || (silence_ && silence_->Pending())) return;
  // Requests on a connection that no longer leads anywhere would wait for their whole time limit:
  // the session ends instead, and they go again on a new connection.
  silence_ = std::make_unique<SilenceWatch>(stream_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->streams_.empty()) return;
    self->End(Error::Join("http2: " + ErrNoSignOfLife().Text(), {ErrNoSignOfLife(), ErrUnprocessed()}));
  });
}

void Http2Session::Submit(const std::shared_ptr<StreamState>& st) {
  // A request that arrives after a GOAWAY or while closing fails at once as unprocessed, so the
  // caller can send it elsewhere.
  if (ended_ || goaway_last_stream_ >= 0 || closing_) {
    st->done.Send(Error::Join("http2: connection is closing", {ErrUnprocessed()}));
    return;
  }
  const Request& req = st->req;
  std::vector<nghttp2_nv> nva;
  nva.reserve(4 + req.headers.size());
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                           kPath = ":path";
  nva.push_back(Nv(kMethod, req.method));
  nva.push_back(Nv(kScheme, st->scheme));
  nva.push_back(Nv(kAuthority, st->authority));
  nva.push_back(Nv(kPath, req.target));
  // Reserving keeps the names in place while the loop appends, since each earlier nv points into a
  // name already pushed.
  st->names.reserve(req.headers.size());
  for (const auto& h : req.headers) {
    // HTTP/2 carries the host as :authority and frames the message itself.
    std::string name = Lower(h.name);
    if (name == "host" || name == "connection" || name == "content-length" || name == "transfer-encoding" ||
        name == "keep-alive" || name == "upgrade") {
      continue;
    }
    st->names.push_back(std::move(name));
    nva.push_back(Nv(st->names.back(), h.value));
  }
  nghttp2_data_provider body{};
  body.source.ptr = st.get();
  body.read_callback = &Callbacks::ReadBody;
  // nghttp2 copies the header fields; the body is read from the state, which the map keeps alive.
  const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                            req.body.empty() ? nullptr : &body, st.get());
  // A negative id is an nghttp2 error. Running out of stream IDs also marks the session unusable,
  // so no new request picks it.
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      usable_.store(false, std::memory_order_release);
      st->done.Send(Error::Join("http2: no stream IDs left on this connection", {ErrUnprocessed()}));
    } else {
      st->done.Send(Nghttp2Error("submit", id));
    }
    return;
  }
  st->id = id;
  streams_.emplace(id, st);
  active_.fetch_add(1, std::memory_order_relaxed);
  Kick();
}

void Http2Session::CancelStream(const std::shared_ptr<StreamState>& st) {
  // The flag is set first, so OnStreamClose and End deliver nothing to a caller who has left, even
  // when no reset is sent because the stream never got an id or has already closed.
  st->cancelled = true;
  if (ended_ || st->id < 0 || !streams_.contains(st->id)) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  Kick();
}

void Http2Session::BeginClose() {
  if (ended_ || closing_) return;
  closing_ = true;
  usable_.store(false, std::memory_order_release);
  // A server that does not read gets a second to take the GOAWAY.
  close_deadline_ = Clock::now() + std::chrono::seconds(1);
  // The GOAWAY names the last stream the server started, as nghttp2 tracks it. Kick sends it, and
  // cancelling timer_ makes TimerLoop take close_deadline_ into account.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  Kick();
  timer_.cancel();
}

void Http2Session::Close() {
  // Posted because the session's state is only touched on its executor.
  asio::post(stream_->get_executor(), [self = shared_from_this()] { self->BeginClose(); });
}

void Http2Session::CloseWhenIdle() {
  // usable_ is cleared at once on the calling thread, so no new request picks this connection
  // while the post is pending.
  usable_.store(false, std::memory_order_release);
  asio::post(stream_->get_executor(), [self = shared_from_this()] {
    self->close_when_idle_ = true;
    if (self->streams_.empty()) self->BeginClose();
  });
}

asio::awaitable<Result<Response>> Http2Session::RoundTrip(async::Context ctx, Request req,
                                                          std::string scheme) {
  // Checked on the caller's thread; Submit checks again on the session's executor, where the state
  // is current.
  if (!Usable()) co_return Error::Join("http2: connection is closing", {ErrUnprocessed()});
  auto st = std::make_shared<StreamState>();
  if (const std::string* host = req.headers.Get("Host")) st->authority = *host;
  st->scheme = std::move(scheme);
  st->req = std::move(req);
  auto self = shared_from_this();
  // The lambda's copies of self and st keep both alive until Submit has run.
  asio::post(stream_->get_executor(), [self, st] { self->Submit(st); });
  auto here = co_await asio::this_coro::executor;
  // Returns when done has a result or ctx ends. If done is not ready, ctx ended first: the stream
  // is reset on the session's executor, the caller gets ctx's error, and any later result is
  // dropped.
  co_await async::WaitOrDone(st->done, ctx, here);
  if (!st->done.Ready()) {
    asio::post(stream_->get_executor(), [self, st] { self->CancelStream(st); });
    co_return ctx.Err();
  }
  co_return *st->done.TryReceive();
}

asio::awaitable<void> Http2Session::ReadLoop(std::shared_ptr<Http2Session> /*keep_alive*/) {
  // Reads up to 16 KiB at a time and hands every byte to nghttp2, whose callbacks run inside
  // mem_recv.
  std::vector<uint8_t> buf(16 * 1024);
  while (!ended_) {
    IoResult r = co_await stream_->ReadSome(asio::buffer(buf));
    // End may have run while the read waited, for example from TimerLoop; then the result is
    // dropped.
    if (ended_) break;
    if (r.ec) {
      End(r.ec == asio::error::eof ? Error::FromCode(r.ec, "http2: server closed the connection")
                                   : Error::FromCode(r.ec, "http2: read: " + r.ec.message()));
      break;
    }
    const ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), r.n);
    if (rv < 0) {
      End(Nghttp2Error("protocol error", rv));
      break;
    }
    Kick();  // acknowledgements and window updates, and whatever the frames triggered
  }
}

asio::awaitable<void> Http2Session::WriteLoop(std::shared_ptr<Http2Session> /*keep_alive*/) {
  std::string out;
  while (!ended_) {
    out.clear();
    // Gathers queued frames until nghttp2 has none left or the batch reaches 64 KiB, then writes
    // them in one call; the last frame may carry the batch past 64 KiB.
    while (out.size() < 64 * 1024) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        End(Nghttp2Error("send", n));
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty()) {
      IoResult w = co_await stream_->Write(asio::buffer(out));
      if (ended_) co_return;
      if (w.ec) {
        End(Error::FromCode(w.ec, "http2: write: " + w.ec.message()));
        co_return;
      }
      WatchSilence();
      continue;
    }
    // Everything is out. After a GOAWAY of ours, or when nghttp2 expects nothing more (the
    // server's GOAWAY with nothing left in flight), the session ends here.
    if (closing_ || !nghttp2_session_want_read(session_)) {
      End(Error::New("http2: connection closed"));
      co_return;
    }
    // Sleeps until Kick cancels write_wake_; as_tuple turns the cancellation into a normal return.
    co_await write_wake_.async_wait(kAsTuple);
  }
}

// Recomputes the next wake-up on each pass. Example with the defaults: last frame at 0 s, a pass
// at 10 s sleeps until 30 s; at 30 s a PING goes out and the next wake-up is at 45 s, unless the
// ack cancels timer_ sooner.
asio::awaitable<void> Http2Session::TimerLoop(std::shared_ptr<Http2Session> /*keep_alive*/) {
  while (!ended_) {
    const auto now = Clock::now();
    Clock::time_point next;
    if (ping_outstanding_) {
      if (now - ping_sent_at_ >= opts_.ping_timeout) {
        End(Error::FromCode(std::make_error_code(std::errc::timed_out), "http2: ping timeout"));
        co_return;
      }
      next = ping_sent_at_ + opts_.ping_timeout;
    } else if (now - last_frame_ >= opts_.ping_after) {
      // A health check: a connection that went dead without a word is found before a request is lost on it.
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      ping_outstanding_ = true;
      ping_sent_at_ = now;
      pings_sent_.fetch_add(1);
      Kick();
      next = now + opts_.ping_timeout;
    } else {
      next = last_frame_ + opts_.ping_after;
    }
    // With no request in flight the idle close may come sooner: with an idle_close of 5 min and
    // the map empty since 0 s, the wait ends at 5 min at the latest.
    if (streams_.empty() && !closing_) {
      if (now - idle_since_ >= opts_.idle_close) {
        BeginClose();
      } else {
        next = std::min(next, idle_since_ + opts_.idle_close);
      }
    }
    // Once closing, the session ends at close_deadline_ even if the GOAWAY was never acknowledged.
    if (closing_) {
      if (now >= close_deadline_) {
        End(Error::New("http2: connection closed"));
        co_return;
      }
      next = std::min(next, close_deadline_);
    }
    timer_.expires_at(next);
    co_await timer_.async_wait(kAsTuple);
  }
}

}  // namespace ombrix::net::http
