/*
 * Builds, serialises and parses HTTP/1.x messages. Headers keeps fields in arrival order, with
 * case-insensitive lookups. The serialisers check every name and value, write Content-Length and
 * Connection themselves, and skip any Content-Length, Transfer-Encoding or Connection the caller
 * set. Parsing runs in MessageParser, a state machine fed arbitrary slices: it gathers the whole
 * header block, parses it once the empty line arrives, and then Frame picks the body state (fixed
 * length, chunked, or until end) from the fields, while FeedEnd settles what the end of input
 * means. Parser, RequestParser and ResponseParser each own one MessageParser, expose its state and
 * hand out the parsed message.
 */
#include "net/http1.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/base64.h"
#include "common/strings.h"

namespace ombrix::net::http {

namespace {

// A chunk-size line with its extensions; real ones are a few bytes.
constexpr size_t kMaxChunkLine = 4096;
// ASCII only: every byte outside A-Z passes through unchanged, whatever the locale, which tolower
// would not guarantee.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Letters, digits and the listed punctuation; a space, a ':', a control byte or any byte above
// 0x7e ends a token.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Field values and reason phrases: anything but control characters, HTAB excepted.
bool IsFieldText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool IsTarget(std::string_view s) {
  // Any visible ASCII byte. A space would split the request line, and a control byte could break
  // it.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn(element) for every element of a comma-separated field value, blanks trimmed, empty
// elements skipped; stops early when fn returns false.
template <class Fn>
bool ForEachElement(std::string_view value, Fn fn) {
  // For example, "a, ,b" calls fn("a") and then fn("b"). The result is false only when fn stopped
  // the walk.
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view item = TrimBlanks(value.substr(0, comma));
    if (!item.empty() && !fn(item)) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

Error Malformed(std::string text) {
  return Error::Join(std::move(text), {ErrMalformed()});
}

// "HTTP/1.0" or "HTTP/1.1" (a later 1.x counts as 1.1); the minor version, or -1.
int ParseVersion(std::string_view v) {
  // "HTTP/1.5" gives 1 and "HTTP/1.0" gives 0, while "HTTP/2.0" and "HTTP/1.10" (which has nine
  // bytes) give -1.
  if (v.size() != 8 || v.substr(0, 7) != "HTTP/1." || v[7] < '0' || v[7] > '9') return -1;
  return v[7] == '0' ? 0 : 1;
}

bool ParseDecimal(std::string_view s, uint64_t& out) {
  // At most 18 digits keeps the value below 10^18, so out * 10 + digit cannot overflow uint64_t.
  // Every byte is checked before out is touched, so a failure leaves out as it was.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  out = 0;
  for (char c : s) out = out * 10 + static_cast<uint64_t>(c - '0');
  return true;
}

}  // namespace

// --- headers and messages -----------------------------------------------------------------------

void Headers::Add(std::string name, std::string value) {
  // Duplicates are kept, in the order they were added.
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string_view name, std::string value) {
  // Every field of that name, in any letter case, is replaced by a single one at the end.
  Remove(name);
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& h) { return EqualFold(h.name, name); });
}

const std::string* Headers::Get(std::string_view name) const {
  for (const auto& h : fields_) {
    // Returns the first match only; later fields of the same name are not looked at.
    if (EqualFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& h : fields_) {
    if (!EqualFold(h.name, name)) continue;
    // True when any field of that name lists the token among its comma-separated elements, so
    // "keep-alive, Close" has "close". ForEachElement returns false exactly when the lambda has
    // found a match.
    if (!ForEachElement(h.value, [&](std::string_view item) { return !EqualFold(item, token); })) return true;
  }
  return false;
}

std::string_view Request::Path() const {
  const std::string_view t(target);
  // Target "/a?b#c" gives path "/a".
  return t.substr(0, t.find_first_of("?#"));
}

std::string_view Request::Query() const {
  std::string_view t(target);
  // The fragment is cut off first, so a '?' inside it does not start a query: "/a?b#c" gives "b",
  // while "/a#x?y" gives an empty query.
  t = t.substr(0, t.find('#'));
  const size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

Request NewRequest(std::string method, std::string_view host, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  // Host is the only field set; every other header is left to the caller.
  req.headers.Add("Host", std::string(host));
  return req;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  // User "a" with password "b" encodes "a:b".
  plain.append(user).append(":").append(password);
  return "Basic " + Base64Encode(plain);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // An unknown status gives an empty view, which SerializeResponse then writes as an empty
      // reason phrase.
      return {};
  }
}

const Error& ErrMalformed() {
  static const Error kE = Error::New("http: malformed message");
  return kE;
}

const Error& ErrHeaderTooLarge() {
  static const Error kE = Error::New("http: header block too large");
  return kE;
}

const Error& ErrBodyTooLarge() {
  static const Error kE = Error::New("http: body too large");
  return kE;
}

const Error& ErrUnexpectedEnd() {
  static const Error kE = Error::New("http: unexpected end of stream");
  return kE;
}

const Error& ErrNoMessage() {
  static const Error kE = Error::New("http: no message");
  return kE;
}

// --- serialisation ------------------------------------------------------------------------------

namespace {

bool IsFramingField(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Connection");
}

Error AppendFields(const Headers& headers, std::string& out) {
  // Every field is validated, including a framing one that is then skipped, so one invalid caller
  // field fails the whole message. Skipping them leaves the serialiser's own Content-Length and
  // Connection as the only framing fields on the wire.
  for (const auto& h : headers) {
    if (!IsToken(h.name)) return Error::New("http: invalid header name " + Quote(h.name));
    if (!IsFieldText(h.value)) return Error::New("http: invalid value for header " + Quote(h.name));
    if (IsFramingField(h.name)) continue;
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  return {};
}

}  // namespace

Error SerializeRequest(const Request& req, std::string& out) {
  if (!IsToken(req.method)) return Error::New("http: invalid method " + Quote(req.method));
  if (!IsTarget(req.target)) return Error::New("http: invalid request target " + Quote(req.target));
  out.clear();
  out.reserve(256 + req.body.size());
  out.append(req.method).append(" ").append(req.target).append(" HTTP/1.1\r\n");
  if (Error err = AppendFields(req.headers, out)) return err;
  // GET and HEAD without a body carry no Content-Length; any other method states its length, even
  // when it is 0.
  if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
    out.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  }
  // Under HTTP/1.1 a missing Connection field means the connection persists, so only the
  // non-persistent case needs the field.
  if (!req.keep_alive) out.append("Connection: close\r\n");
  out.append("\r\n").append(req.body);
  return {};
}

Error SerializeResponse(const Response& resp, std::string& out, bool head_request) {
  if (resp.status < 100 || resp.status > 999) return Error::Format("http: invalid status {}", resp.status);
  const std::string_view reason = resp.reason.empty() ? StatusText(resp.status) : resp.reason;
  if (!IsFieldText(reason)) return Error::New("http: invalid reason phrase " + Quote(reason));
  // 1xx, 204 and 304 responses carry neither a body nor Content-Length. For the 204 and 304 cases,
  // the parser's Frame also stops after the head.
  const bool bodiless = resp.status < 200 || resp.status == 204 || resp.status == 304;
  if (bodiless && !resp.body.empty())
    return Error::Format("http: status {} does not allow a body", resp.status);
  out.clear();
  out.reserve(256 + resp.body.size());
  out.append("HTTP/1.1 ").append(std::to_string(resp.status)).append(" ").append(reason).append("\r\n");
  if (Error err = AppendFields(resp.headers, out)) return err;
  if (!bodiless) out.append("Content-Length: ").append(std::to_string(resp.body.size())).append("\r\n");
  if (!resp.keep_alive) out.append("Connection: close\r\n");
  out.append("\r\n");
  // For a HEAD request, Content-Length still gives the size of the body, but the body itself is
  // left out.
  if (!head_request) out.append(resp.body);
  return {};
}

// --- parsing ------------------------------------------------------------------------------------

namespace detail {

// Parses one message per instance. Once the state is kDone or kFailed, Feed consumes nothing more,
// and req or resp holds what was parsed.
class MessageParser {
 public:
  // head_method_ matters only for responses: a reply to HEAD ends at its head whatever its fields
  // say.
  MessageParser(bool request, std::string_view method, const Limits& limits)
      : request_(request), head_method_(method == "HEAD"), limits_(limits) {}

  // Returns the number of bytes consumed, leaving any bytes after the end of the message to the
  // caller. Each Step consumes at least one byte, so the loop always ends.
  size_t Feed(std::string_view data) {
    size_t used = 0;
    while (used < data.size() && state_ != State::kDone && state_ != State::kFailed) {
      used += Step(data.substr(used));
    }
    return used;
  }

  void FeedEnd() {
    // Only a body read until the end of input is complete when input ends. Input holding nothing
    // but blank lines gives ErrNoMessage, so that it can be told apart from a truncated message.
    switch (state_) {
      case State::kDone:
      case State::kFailed:
        return;
      case State::kUntilEnd:
        state_ = State::kDone;
        return;
      default:
        Fail(Empty() ? ErrNoMessage() : ErrUnexpectedEnd());
    }
  }

  bool Done() const { return state_ == State::kDone; }
  // True in every body state as well as kDone.
  bool HeaderDone() const { return state_ != State::kHead && state_ != State::kFailed; }
  bool Empty() const {
    // A stream that ended right after an interim response does not count as empty, because
    // interim_ has recorded that response.
    return state_ == State::kHead && interim_ == 0 && head_.find_first_not_of("\r\n") == std::string::npos;
  }
  const Error& error() const { return err_; }

  Request req;
  Response resp;

 private:
  enum class State { kHead, kLength, kChunkLine, kChunkData, kChunkEnd, kTrailer, kUntilEnd, kDone, kFailed };

  std::string& Body() { return request_ ? req.body : resp.body; }
  Headers& Fields() { return request_ ? req.headers : resp.headers; }

  void Fail(Error err) {
    err_ = std::move(err);
    state_ = State::kFailed;
  }

  // Consumes a prefix of `data` (at least one byte) in the current state.
  size_t Step(std::string_view data) {
    switch (state_) {
      case State::kHead:
        return StepHead(data);
      case State::kLength:
      case State::kChunkData: {
        // remaining_ is at least 1 in these states, so n is at least 1 for any non-empty slice:
        // with 10 bytes remaining and a 4-byte slice, n is 4 and 6 bytes remain.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
        Body().append(data.substr(0, n));
        remaining_ -= n;
        if (remaining_ == 0) state_ = state_ == State::kLength ? State::kDone : State::kChunkEnd;
        return n;
      }
      case State::kUntilEnd:
        // A slice that would cross the limit is refused whole: with a limit of 100, 90 bytes held
        // and 20 more arriving, the parse fails rather than keeping 10 of them.
        if (Body().size() + data.size() > limits_.max_body_bytes) {
          Fail(ErrBodyTooLarge());
          return data.size();
        }
        Body().append(data);
        return data.size();
      case State::kChunkLine:
      case State::kChunkEnd:
      case State::kTrailer:
        return StepLine(data);
      default:
        // Feed never steps in kDone or kFailed, so this branch is not reached from there;
        // swallowing the rest keeps the progress rule.
        return data.size();
    }
  }

  // The header block is gathered whole, then read at once: every split of the input sees the same text.
  size_t StepHead(std::string_view data) {
    const size_t lf = data.find('\n');
    const size_t take = lf == std::string_view::npos ? data.size() : lf + 1;
    // Whatever is not HTTP (a TLS alert, a banner) fails at its first byte, not at the size limit.
    if (!request_ && head_.size() < 5) {
      const std::string start = head_ + std::string(data.substr(0, std::min<size_t>(take, 5)));
      const size_t n = std::min<size_t>(start.size(), 5);
      if (std::string_view(start).substr(0, n) != std::string_view("HTTP/").substr(0, n)) {
        Fail(Malformed("http: malformed status line"));
        return take;
      }
    }
    // The limit counts every byte of the head, including line ends and any tolerated blank lines
    // before a request line.
    if (head_.size() + take > limits_.max_header_bytes) {
      Fail(ErrHeaderTooLarge());
      return take;
    }
    head_.append(data.substr(0, take));
    if (lf == std::string_view::npos) return take;
    std::string_view line(head_);
    // The line that has just been completed, without its LF.
    line = line.substr(line_start_, head_.size() - 1 - line_start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A non-empty line, or a blank line before a request line, only moves the line start forward;
    // a blank line after the start line ends the head.
    if (!line.empty() || (line_start_ == start_line_ && request_)) {
      // Empty lines before a request line are tolerated (some clients send one after a body).
      if (line.empty()) start_line_ = head_.size();
      line_start_ = head_.size();
      return take;
    }
    if (line_start_ == start_line_) {
      Fail(Malformed("http: malformed status line"));
      return take;
    }
    // The span ends at line_start_, so it excludes the blank line that ended the head.
    ParseHead(std::string_view(head_).substr(start_line_, line_start_ - start_line_));
    return take;
  }

  // Chunk-size lines, the line end after chunk data, and trailer lines.
  size_t StepLine(std::string_view data) {
    const size_t lf = data.find('\n');
    const size_t take = lf == std::string_view::npos ? data.size() : lf + 1;
    // Chunk-size lines may run to kMaxChunkLine bytes; after chunk data, nothing but the CR is
    // allowed; trailer lines share whatever the header limit leaves after earlier trailer lines,
    // so a limit of 8192 with 8000 trailer bytes leaves 192.
    const size_t cap = state_ == State::kChunkLine ? kMaxChunkLine
                       : state_ == State::kChunkEnd
                           ? 0
                           : limits_.max_header_bytes - std::min(limits_.max_header_bytes, trailer_bytes_);
    const size_t content = lf == std::string_view::npos ? take : take - 1;
    // With cap 0 after chunk data, "\r\n" passes (content 1) while "x\r\n" fails (content 2).
    if (line_.size() + content > cap + 1) {  // +1: the CR before the LF
      if (state_ == State::kChunkLine) Fail(Malformed("http: chunk line too long"));
      if (state_ == State::kChunkEnd) Fail(Malformed("http: missing line end after chunk data"));
      if (state_ == State::kTrailer) Fail(ErrHeaderTooLarge());
      return take;
    }
    line_.append(data.substr(0, content));
    if (lf == std::string_view::npos) return take;
    // Moving the text out and then clearing leaves line_ empty for the next line, whatever state
    // the move left it in.
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    switch (state_) {
      case State::kChunkLine:
        ChunkLine(line);
        break;
      case State::kChunkEnd:
        if (line.empty()) {
          state_ = State::kChunkLine;
        } else {
          Fail(Malformed("http: missing line end after chunk data"));
        }
        break;
      default:
        TrailerLine(line);
    }
    return take;
  }

  void ChunkLine(std::string_view line) {
    size_t digits = 0;
    uint64_t size = 0;
    // Hex digits are read up to the first byte that is not one. A 16th digit fails, which keeps
    // the size below 2^60 so it cannot overflow. "1a;name=v" gives 26 with extension ";name=v",
    // which is checked for form and otherwise ignored.
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
      if (digits == 15) {
        Fail(Malformed("http: invalid chunk size"));
        return;
      }
      const char c = Lower(line[digits]);
      size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++digits;
    }
    const std::string_view ext = TrimBlanks(line.substr(digits));
    if (digits == 0 || (!ext.empty() && ext.front() != ';') || !IsFieldText(ext)) {
      Fail(Malformed("http: invalid chunk size"));
      return;
    }
    // A size of 0 marks the last chunk; trailer lines follow, up to an empty line.
    if (size == 0) {
      state_ = State::kTrailer;
      return;
    }
    // The check compares against the room left rather than a sum, so a huge size cannot wrap
    // around. Body never exceeds the limit here, so the subtraction cannot go below zero.
    if (size > limits_.max_body_bytes - Body().size()) {
      Fail(ErrBodyTooLarge());
      return;
    }
    remaining_ = size;
    state_ = State::kChunkData;
  }

  // Trailer fields are checked for form and dropped: nothing here needs them.
  void TrailerLine(std::string_view line) {
    if (line.empty()) {
      state_ = State::kDone;
      return;
    }
    // The 2 counts the line end, as the header limit counts the line ends in head_.
    trailer_bytes_ += line.size() + 2;
    if (++trailer_count_ > limits_.max_headers) {
      Fail(Error::Join("http: too many trailer fields", {ErrHeaderTooLarge()}));
      return;
    }
    Header h;
    if (Error err = ParseField(line, h)) Fail(Malformed("http: malformed trailer"));
  }

  static Error ParseField(std::string_view line, Header& out) {
    // front() is reached only for non-empty lines, because an empty line ends the head or the
    // trailer before any field is parsed.
    if (line.front() == ' ' || line.front() == '\t') return Malformed("http: obsolete line folding");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Malformed("http: malformed header line");
    const std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return Malformed("http: invalid header name");
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (!IsFieldText(value)) return Malformed("http: invalid header value");
    out.name.assign(name);
    out.value.assign(value);
    return {};
  }

  // `head`: the start line and the field lines, each ending in LF or CRLF, without the empty line.
  void ParseHead(std::string_view head) {
    // Every line in head ends with an LF, so each pass removes exactly one line. A CR anywhere
    // other than just before the LF fails the message.
    std::vector<std::string_view> lines;
    while (!head.empty()) {
      const size_t lf = head.find('\n');
      std::string_view line = head.substr(0, lf);
      head.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find('\r') != std::string_view::npos) return Fail(Malformed("http: bare carriage return"));
      lines.push_back(line);
    }
    // lines always holds at least the start line, so lines.size() - 1 is the number of field
    // lines.
    if (lines.size() - 1 > limits_.max_headers) {
      return Fail(Error::Join("http: too many header fields", {ErrHeaderTooLarge()}));
    }
    if (Error err = request_ ? ParseRequestLine(lines[0]) : ParseStatusLine(lines[0])) return Fail(err);
    Headers& fields = Fields();
    for (size_t i = 1; i < lines.size(); ++i) {
      Header h;
      if (Error err = ParseField(lines[i], h)) return Fail(err);
      fields.Add(std::move(h.name), std::move(h.value));
    }
    // The interim head is discarded, fields included, and the head is gathered again from the
    // bytes that follow.
    if (!request_ && resp.status < 200) {
      if (resp.status == 101) return Fail(Malformed("http: unexpected protocol switch"));
      if (++interim_ > kMaxInterimResponses) return Fail(Malformed("http: too many interim responses"));
      // An interim response (100 Continue, 103 Early Hints): the final one follows.
      resp = Response{};
      head_.clear();
      line_start_ = start_line_ = 0;
      return;
    }
    if (Error err = Frame()) Fail(err);
  }

  Error ParseRequestLine(std::string_view line) {
    const size_t sp1 = line.find(' ');
    // Exactly two spaces are expected: "GET / HTTP/1.1" splits into method, target and version,
    // while any third space ends up in the version and fails.
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return Malformed("http: malformed request line");
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!IsToken(method) || !IsTarget(target) || version.find(' ') != std::string_view::npos) {
      return Malformed("http: malformed request line");
    }
    req.minor_version = ParseVersion(version);
    if (req.minor_version < 0) return Malformed("http: unsupported http version");
    req.method.assign(method);
    req.target.assign(target);
    return {};
  }

  Error ParseStatusLine(std::string_view line) {
    const std::string_view version = line.substr(0, line.find(' '));
    resp.minor_version = ParseVersion(version);
    if (resp.minor_version < 0) return Malformed("http: malformed status line");
    // The code must be three digits, must not start with 0, and must be followed by a space or by
    // the end: "HTTP/1.1 200 OK" gives 200 with reason "OK", and "HTTP/1.1 200" gives an empty
    // reason.
    std::string_view rest = line.substr(std::min(line.size(), version.size() + 1));
    const std::string_view code = rest.substr(0, 3);
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        code[0] == '0' || (rest.size() > 3 && rest[3] != ' ')) {
      return Malformed("http: malformed status line");
    }
    rest.remove_prefix(std::min<size_t>(4, rest.size()));
    if (!IsFieldText(rest)) return Malformed("http: malformed status line");
    // The three bytes were checked to be digits, so the conversion cannot fail.
    std::from_chars(code.data(), code.data() + 3, resp.status);
    resp.reason.assign(rest);
    return {};
  }

  // Decides where the body ends, and whether the connection may carry another message.
  Error Frame() {
    const Headers& fields = Fields();
    const int minor = request_ ? req.minor_version : resp.minor_version;
    bool& keep_alive = request_ ? req.keep_alive : resp.keep_alive;
    // HTTP/1.1 persists unless "close" is listed; HTTP/1.0 persists only when "keep-alive" is
    // listed and "close" is not.
    keep_alive = minor == 1
                     ? !fields.HasToken("Connection", "close")
                     : fields.HasToken("Connection", "keep-alive") && !fields.HasToken("Connection", "close");

    // An HTTP/1.1 request must carry exactly one Host field; counting them catches both a missing
    // field and a repeated one.
    if (request_ && minor == 1) {
      int hosts = 0;
      for (const auto& h : fields) hosts += EqualFold(h.name, "Host") ? 1 : 0;
      if (hosts == 0) return Malformed("http: missing host header");
      if (hosts > 1) return Malformed("http: duplicate host header");
    }
    if (!request_ && (head_method_ || resp.status == 204 || resp.status == 304)) {
      state_ = State::kDone;
      return {};
    }

    bool chunked = false;
    bool has_length = false;
    uint64_t length = 0;
    for (const auto& h : fields) {
      if (EqualFold(h.name, "Transfer-Encoding")) {
        // Only "chunked", once: other codings would need decoders nobody here asks for.
        bool ok = true;
        // Any element other than chunked fails, and so does a second chunked across all
        // Transfer-Encoding fields: "chunked" passes, while "gzip, chunked" fails. A field with no
        // elements fails unless chunked was already seen.
        ForEachElement(h.value, [&](std::string_view item) {
          ok = ok && !chunked && EqualFold(item, "chunked");
          chunked = true;
          return ok;
        });
        if (!ok || !chunked) return Malformed("http: unsupported transfer-encoding");
      } else if (EqualFold(h.name, "Content-Length")) {
        bool ok = true;
        bool any = false;
        // All values must agree, across elements and across fields: "5, 5" gives 5, while "5, 6"
        // fails. A value with no elements fails through any.
        ForEachElement(h.value, [&](std::string_view item) {
          uint64_t v = 0;
          ok = ParseDecimal(item, v) && (!has_length || v == length);
          has_length = any = true;
          length = v;
          return ok;
        });
        if (!ok || !any) return Malformed("http: invalid content-length");
      }
    }
    if (chunked && has_length) return Malformed("http: content-length with transfer-encoding");
    if (chunked) {
      if (minor == 0) keep_alive = false;  // chunked from an HTTP/1.0 peer: framing is suspect
      state_ = State::kChunkLine;
      return {};
    }
    if (has_length) {
      // The length is checked against the limit before any body arrives, and a length of 0 ends
      // the message with its head.
      if (length > limits_.max_body_bytes) return ErrBodyTooLarge();
      remaining_ = length;
      state_ = length == 0 ? State::kDone : State::kLength;
      return {};
    }
    // Without any framing, a request has no body, but a response runs until the connection closes
    // and so cannot be followed by another message.
    if (request_) {
      state_ = State::kDone;
    } else {
      keep_alive = false;
      state_ = State::kUntilEnd;
    }
    return {};
  }

  const bool request_;
  const bool head_method_;
  const Limits limits_;
  State state_ = State::kHead;
  Error err_;
  // The header block as received, line ends included; it is cleared after each interim response.
  std::string head_;
  size_t start_line_ = 0;  // where the start line begins in head_ (after tolerated empty lines)
  size_t line_start_ = 0;  // where the line being gathered begins in head_
  std::string line_;
  // The bytes still to read in kLength, or in the current chunk in kChunkData.
  uint64_t remaining_ = 0;
  size_t trailer_bytes_ = 0;
  size_t trailer_count_ = 0;
  int interim_ = 0;
};

}  // namespace detail

Parser::Parser(std::unique_ptr<detail::MessageParser> p) : p_(std::move(p)) {}
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;
size_t Parser::Feed(std::string_view data) {
  return p_->Feed(data);
}
void Parser::FeedEnd() {
  p_->FeedEnd();
}
bool Parser::Done() const {
  return p_->Done();
}
const Error& Parser::error() const {
  return p_->error();
}
bool Parser::HeaderDone() const {
  return p_->HeaderDone();
}
bool Parser::Empty() const {
  return p_->Empty();
}

RequestParser::RequestParser(const Limits& limits)
    : Parser(std::make_unique<detail::MessageParser>(true, "", limits)) {}
const Request& RequestParser::Peek() const {
  // The request as parsed so far: its head is complete once HeaderDone holds, and its body once
  // Done holds.
  return p_->req;
}
Request RequestParser::Take() {
  // Moves the request out, which leaves the parser's copy valid but unspecified for any later
  // Peek.
  return std::move(p_->req);
}

ResponseParser::ResponseParser(std::string_view request_method, const Limits& limits)
    : Parser(std::make_unique<detail::MessageParser>(false, request_method, limits)) {}
Response ResponseParser::Take() {
  return std::move(p_->resp);
}

}  // namespace ombrix::net::http
