// HTTP/1.1 messages as the control API server, the `stop` client and DNS over HTTPS/1.1 exchange
// them: the message model, the serialisers, and incremental parsers for both directions with hard
// limits. Pure code without I/O; http1_io.h runs it over a net::Stream.
//
// What the parsers accept: HTTP/1.0 and 1.1; bodies framed by Content-Length, by the chunked
// coding (extensions ignored, trailers read and dropped) or, for responses only, by the end of the
// stream; no body for HEAD, 1xx, 204 and 304. Interim 1xx responses are skipped. Anything that could
// make two parties disagree about where a message ends is refused: Content-Length together with
// Transfer-Encoding, differing Content-Lengths, codings other than chunked, whitespace before a
// header's colon, folded header lines, bare CRs. A single LF is accepted as a line end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ombrix::net::http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order they were added or received; names compare without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields) : fields_(fields) {}

  void Add(std::string name, std::string value);
  // Replaces every field of that name by one (added at the end when there was none).
  void Set(std::string_view name, std::string value);
  void Remove(std::string_view name);
  // The first field of that name, or null.
  const std::string* Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }
  // True when a comma-separated field of that name holds `token` (e.g. Connection: close).
  bool HasToken(std::string_view name, std::string_view token) const;

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Header> fields_;
};

// On a parsed message `keep_alive` says whether the connection may carry another message after
// this one (HTTP/1.1 without "Connection: close", HTTP/1.0 with "Connection: keep-alive", and for a
// response a body with a known end). On a message to write, false adds "Connection: close".
struct Request {
  std::string method = "GET";
  std::string target = "/";  // as on the wire: "/api/status", "/dns-query?dns=..."
  Headers headers{};
  std::string body{};
  int minor_version = 1;  // 0 for HTTP/1.0; always written as HTTP/1.1
  bool keep_alive = true;

  // The target without its query: what exact-path routing compares.
  std::string_view Path() const;
  // The text after the first '?', empty when there is none.
  std::string_view Query() const;
};

struct Response {
  int status = 200;
  std::string reason{};  // written as the standard phrase of `status` when empty
  Headers headers{};
  std::string body{};
  int minor_version = 1;
  bool keep_alive = true;
};

// A request with its Host field, ready to be filled in: the one way the client side makes them.
// `host` is the URL's authority ("dns.example:443", "127.0.0.1:5380").
Request NewRequest(std::string method, std::string_view host, std::string target);

// The value of an Authorization field with HTTP Basic credentials: "Basic " + base64(user:password).
std::string BasicAuth(std::string_view user, std::string_view password);

// The standard reason phrase of a status ("Not Found"); empty for codes without one.
std::string_view StatusText(int status);

// The ceiling on a response's header bytes on every HTTP version; what a peer may make us hold.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Interim (1xx) responses accepted before the final one, on every HTTP version.
inline constexpr int kMaxInterimResponses = 16;

// Ceilings on what one message may hold. An oversized or endless header block, chunked body or
// read-until-close body ends in an error at the ceiling, never in unbounded memory.
struct Limits {
  size_t max_header_bytes = kMaxHeaderBytes;  // start line and header block; trailers again as much
  size_t max_headers = 100;                   // header fields; trailer fields again as many
  size_t max_body_bytes = 1 << 20;            // decoded body
};

// Errors. Every parse failure is one of these values or carries it as a cause (Error::Is): the
// failure's own text says what was wrong ("http: invalid chunk size").
const Error& ErrMalformed();       // "http: malformed message": the peer broke the protocol
const Error& ErrHeaderTooLarge();  // "http: header block too large" (also too many fields)
const Error& ErrBodyTooLarge();    // "http: body too large"
const Error& ErrUnexpectedEnd();   // "http: unexpected end of stream": the stream ended inside a message
// "http: no message": the stream ended, failed or timed out before the first byte of a message (a
// pooled connection that the server closed meanwhile; an idle keep-alive connection). The I/O error
// is a cause as well.
const Error& ErrNoMessage();

// Serialisation. Content-Length, Transfer-Encoding and Connection are the writer's own: such fields
// in `headers` are left out, Content-Length is written from the body (for requests whenever there
// is a body or the method is not GET or HEAD), and "Connection: close" when !keep_alive. Nothing
// else is added (no User-Agent, no Accept-Encoding, no Date). A method, target, header name or
// value that would break the message's framing (CR, LF, NUL, blanks in the wrong place) is refused.
Error SerializeRequest(const Request& req, std::string& out);
// `head_request`: the answer to a HEAD request carries the Content-Length of `body` but no body.
// 1xx, 204 and 304 carry neither; a body on them is refused.
Error SerializeResponse(const Response& resp, std::string& out, bool head_request = false);

namespace detail {
class MessageParser;
}

// Incremental parsers: Feed bytes as they arrive, in pieces of any size; the result is the same
// however the bytes are split. Feed stops at the end of the message and returns how many bytes it
// used: the rest belongs to the next message on the connection. Errors are final.
// What both parsers share.
class Parser {
 public:
  ~Parser();
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;

  size_t Feed(std::string_view data);
  // The stream ended. This completes a response body that runs to the end of the stream; anywhere
  // else inside a message it is ErrUnexpectedEnd, and before the first byte ErrNoMessage.
  void FeedEnd();

  bool Done() const;
  const Error& error() const;
  // True once the whole header block was read (the body may still be on its way).
  bool HeaderDone() const;
  // True when no byte of the message arrived yet.
  bool Empty() const;

 protected:
  explicit Parser(std::unique_ptr<detail::MessageParser> p);
  std::unique_ptr<detail::MessageParser> p_;
};

class RequestParser : public Parser {
 public:
  explicit RequestParser(const Limits& limits = {});
  // Valid once HeaderDone(): the request so far (body still growing until Done()).
  const Request& Peek() const;
  // The finished request; call once, after Done().
  Request Take();
};

class ResponseParser : public Parser {
 public:
  // `request_method` is the method of the request answered: a HEAD response has no body.
  explicit ResponseParser(std::string_view request_method = "GET", const Limits& limits = {});
  // The finished response; call once, after Done().
  Response Take();
};

}  // namespace ombrix::net::http
