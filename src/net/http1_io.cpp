/*
 * Runs the HTTP/1.1 parsers and serialisers over a Stream. RoundTrip writes one request and reads
 * its answer on the client side; ServerConn reads requests and writes responses on a server
 * connection. Each I/O step arms a Deadline that cancels the stream when time runs out, and a
 * failure after expiry is reported as a timeout. A failure before any byte of a message becomes
 * ErrNoMessage joined with the I/O cause, so callers can tell an idle or stale connection from a
 * broken exchange. ReadRequest sets the flags that WriteResponse reads, and bytes read past one
 * request wait in pending_ for the next.
 */
#include "net/http1_io.h"

#include <algorithm>

#include <fmt/format.h>
#include <asio/error.hpp>

namespace ombrix::net::http {

namespace {

// Size of each ReadSome buffer; one message may span many reads.
constexpr size_t kReadSize = 16 * 1024;
// What a lingering close reads and drops at most, and for how long.
constexpr size_t kLingerBytes = 1 << 20;
constexpr auto kLingerTime = std::chrono::seconds(1);

// Nothing of a message arrived: the stream ended, failed or timed out first.
Error NoMessage(const Error& io) {
  // Both errors are causes, so Is matches either the no-message error or the I/O error.
  return Error::Join(ErrNoMessage().Text() + ": " + io.Text(), {ErrNoMessage(), io});
}

// Expiry is tested first because the timer's cancel makes the read fail with some other code; eof
// reaching here means the stream ended inside a message.
Error ReadFailure(std::error_code ec, const net::detail::Deadline& deadline) {
  if (deadline.Expired()) return ErrTimeout();
  if (ec == asio::error::eof) return ErrUnexpectedEnd();
  return Error::FromCode(ec);
}

}  // namespace

asio::awaitable<Result<Response>> RoundTrip(Stream& stream, const Request& req, Clock::time_point deadline,
                                            const Limits& limits) {
  std::string wire;
  if (Error err = SerializeRequest(req, wire)) co_return err;
  // One timer covers the write and the whole read loop.
  net::detail::Deadline timer(stream.get_executor(), deadline, [&stream] { stream.Cancel(); });
  if (IoResult w = co_await stream.Write(asio::buffer(wire)); w.ec) {
    // A failed write counts as no message, so a pooled connection the server already closed
    // reports ErrNoMessage.
    co_return NoMessage(net::detail::IoError(w.ec, timer));
  }

  ResponseParser parser(req.method, limits);
  std::string buf(kReadSize, '\0');
  while (true) {
    // Checked before each read, so a stream of short reads still stops at the deadline.
    if (timer.Expired()) co_return parser.Empty() ? NoMessage(ErrTimeout()) : ErrTimeout();
    IoResult r = co_await stream.ReadSome(asio::buffer(buf));
    if (r.ec) {
      // A clean end is given to the parser: it completes a read-until-close body, or yields
      // ErrUnexpectedEnd or ErrNoMessage.
      if (r.ec == asio::error::eof && !timer.Expired()) {
        parser.FeedEnd();
        if (parser.Done()) break;
        if (parser.error().Is(ErrNoMessage())) co_return NoMessage(Error::FromCode(r.ec));
        co_return parser.error();
      }
      const Error io = ReadFailure(r.ec, timer);
      co_return parser.Empty() ? NoMessage(io) : io;
    }
    // Feed stops at the end of the response, so used < r.n means extra bytes came in the same
    // read.
    const size_t used = parser.Feed(std::string_view(buf.data(), r.n));
    if (parser.error()) co_return parser.error();
    if (parser.Done()) {
      Response resp = parser.Take();
      // Bytes after the response answer nothing we asked: the connection is out of step.
      if (used < r.n) resp.keep_alive = false;
      co_return resp;
    }
  }
  // Reached only when FeedEnd completed a body that ran to the end of the stream.
  co_return parser.Take();
}

ServerConn::ServerConn(Stream& stream, const Limits& limits) : stream_(stream), limits_(limits) {}

asio::awaitable<Result<Request>> ServerConn::ReadRequest(Clock::time_point deadline) {
  // If the read fails or the coroutine is abandoned, these values make WriteResponse close the
  // connection and linger.
  read_failed_ = true;
  keep_open_ = false;
  head_request_ = false;
  request_keep_alive_ = false;
  RequestParser parser(limits_);
  net::detail::Deadline timer(stream_.get_executor(), deadline, [this] { stream_.Cancel(); });
  // While a read waits, idle_ says whether no byte of this request has arrived yet; the guard
  // clears it on every exit.
  struct NotIdle {
    bool& idle;
    ~NotIdle() { idle = false; }
  } not_idle{idle_};
  bool continue_sent = false;
  while (true) {
    // Leftover bytes are parsed first: two pipelined requests read in one piece leave the second
    // in pending_.
    const size_t used = parser.Feed(pending_);
    pending_.erase(0, used);
    idle_ = parser.Empty();
    if (parser.error()) co_return parser.error();
    if (parser.Done()) break;
    const Request& head = parser.Peek();
    // Sent at most once, only to HTTP/1.1, after the header block and before the body is read.
    if (parser.HeaderDone() && !continue_sent && head.minor_version == 1 &&
        head.headers.HasToken("Expect", "100-continue")) {
      continue_sent = true;
      if (Error err = co_await WriteAll("HTTP/1.1 100 Continue\r\n\r\n", deadline)) co_return err;
    }
    if (timer.Expired()) co_return parser.Empty() ? NoMessage(ErrTimeout()) : ErrTimeout();
    buf_.resize(kReadSize);
    IoResult r = co_await stream_.ReadSome(asio::buffer(buf_));
    if (r.ec) {
      // FeedEnd never completes a request, so the parser's error is returned.
      if (r.ec == asio::error::eof && !timer.Expired()) {
        parser.FeedEnd();
        if (parser.error().Is(ErrNoMessage())) co_return NoMessage(Error::FromCode(r.ec));
        co_return parser.error();
      }
      const Error io = ReadFailure(r.ec, timer);
      co_return parser.Empty() ? NoMessage(io) : io;
    }
    pending_.append(buf_.data(), r.n);
  }
  Request req = parser.Take();
  read_failed_ = false;
  head_request_ = req.method == "HEAD";
  request_keep_alive_ = req.keep_alive;
  co_return req;
}

asio::awaitable<Error> ServerConn::WriteResponse(const Response& resp, Clock::time_point deadline) {
  Response out = resp;
  // The connection stays open only if the handler, the request and the read all allow it.
  out.keep_alive = resp.keep_alive && request_keep_alive_ && !read_failed_;
  if (!out.headers.Has("Date")) out.headers.Add("Date", HttpDate(std::chrono::system_clock::now()));
  std::string wire;
  if (Error err = SerializeResponse(out, wire, head_request_)) co_return err;
  Error err = co_await WriteAll(wire, deadline);
  // Tells the caller whether another ReadRequest may follow on this connection.
  keep_open_ = !err && out.keep_alive;
  // After answering a failed read, input is drained for a short time so the close is less likely
  // to reset the connection before the client reads the answer.
  if (!err && read_failed_) co_await Linger(std::min(deadline, Clock::now() + kLingerTime));
  co_return err;
}

asio::awaitable<Error> ServerConn::WriteAll(const std::string& data, Clock::time_point deadline) {
  net::detail::Deadline timer(stream_.get_executor(), deadline, [this] { stream_.Cancel(); });
  IoResult w = co_await stream_.Write(asio::buffer(data));
  if (w.ec) co_return net::detail::IoError(w.ec, timer);
  co_return Error{};
}

asio::awaitable<void> ServerConn::Linger(Clock::time_point deadline) {
  net::detail::Deadline timer(stream_.get_executor(), deadline, [this] { stream_.Cancel(); });
  // Unparsed bytes count toward the kLingerBytes cap.
  size_t dropped = pending_.size();
  pending_.clear();
  buf_.resize(kReadSize);
  while (dropped < kLingerBytes && !timer.Expired()) {
    IoResult r = co_await stream_.ReadSome(asio::buffer(buf_));
    if (r.ec) break;
    dropped += r.n;
  }
}

std::optional<Response> ResponseForReadError(const Error& err) {
  int status = 0;
  // Tested first: an idle connection that timed out also carries a timeout cause, but has no
  // request to answer.
  if (err.Is(ErrNoMessage())) return std::nullopt;
  if (err.Is(ErrBodyTooLarge())) {
    status = 413;
  } else if (err.Is(ErrHeaderTooLarge())) {
    status = 431;
  } else if (err.Is(ErrMalformed())) {
    status = 400;
  } else if (err.IsTimeout()) {
    status = 408;
  } else {
    // Plain I/O failures get no answer.
    return std::nullopt;
  }
  Response resp;
  resp.status = status;
  resp.keep_alive = false;
  resp.headers.Add("Content-Type", "text/plain; charset=utf-8");
  resp.body = fmt::format("{} {}", status, StatusText(status));
  return resp;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = floor<seconds>(t);
  // weekday c_encoding is 0 for Sunday, matching kDays; months are 1-based, hence the minus one.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  // The time of day is what remains after whole days are taken off.
  const hh_mm_ss hms{secs - day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

}  // namespace ombrix::net::http
