#include "net/http1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::net::http {
namespace {

// What a parser made of some input, as one comparable text.
struct Parsed {
  std::string summary;  // "ok ..." or "error: <text>"
  Error err;
  size_t used = 0;
};

std::string Describe(const Request& r) {
  std::string s = "ok " + r.method + " " + r.target + " 1." + std::to_string(r.minor_version) +
                  (r.keep_alive ? " keep" : " close");
  for (const auto& h : r.headers) s += " [" + h.name + "=" + h.value + "]";
  return s + " body=" + r.body;
}

std::string Describe(const Response& r) {
  std::string s = "ok " + std::to_string(r.status) + " " + r.reason + " 1." +
                  std::to_string(r.minor_version) + (r.keep_alive ? " keep" : " close");
  for (const auto& h : r.headers) s += " [" + h.name + "=" + h.value + "]";
  return s + " body=" + r.body;
}

// Feeds `in` in pieces of `step` bytes (0: all at once); `end`: the stream ends after the input.
template <class Parser>
Parsed Run(Parser parser, std::string_view in, size_t step, bool end) {
  Parsed out;
  while (out.used < in.size() && !parser.Done() && !parser.error()) {
    const std::string_view piece = in.substr(out.used, step == 0 ? in.size() : step);
    const size_t n = parser.Feed(piece);
    out.used += n;
    if (n < piece.size()) break;  // the message ended inside the piece
  }
  if (end && !parser.Done() && !parser.error()) parser.FeedEnd();
  out.err = parser.error();
  if (out.err) {
    out.summary = "error: " + out.err.Text();
  } else if (parser.Done()) {
    out.summary = Describe(parser.Take());
  } else {
    out.summary = "incomplete";
  }
  return out;
}

// Parses at once, byte by byte and split in two at every position; all must agree.
template <class MakeParser>
Parsed ParseEveryWay(MakeParser make, std::string_view in, bool end) {
  const Parsed whole = Run(make(), in, 0, end);
  const Parsed bytewise = Run(make(), in, 1, end);
  EXPECT_EQ(whole.summary, bytewise.summary) << "byte by byte";
  if (!whole.err) {
    EXPECT_EQ(whole.used, bytewise.used) << "byte by byte";
  }
  for (size_t cut = 1; cut < in.size() && in.size() < 2000; ++cut) {
    auto p = make();
    size_t used = p.Feed(in.substr(0, cut));
    if (used == cut && !p.error() && !p.Done()) used += p.Feed(in.substr(cut));
    if (end && !p.Done() && !p.error()) p.FeedEnd();
    const std::string summary = p.error()  ? "error: " + p.error().Text()
                                : p.Done() ? Describe(p.Take())
                                           : "incomplete";
    EXPECT_EQ(whole.summary, summary) << "split at " << cut;
    if (whole.summary != summary) break;
  }
  return whole;
}

Parsed ParseRequest(std::string_view in, bool end = false, Limits limits = {}) {
  return ParseEveryWay([&] { return RequestParser(limits); }, in, end);
}

Parsed ParseResponse(std::string_view in, std::string_view method = "GET", bool end = false,
                     Limits limits = {}) {
  return ParseEveryWay([&] { return ResponseParser(method, limits); }, in, end);
}

struct Case {
  const char* name;
  std::string in;
  std::string want;  // the summary, or the start of it
  bool end = false;  // the stream ends after the input
};

TEST(Http1Parse, Requests) {
  const std::vector<Case> cases = {
      {"get", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:5380\r\n\r\n",
       "ok GET /api/status 1.1 keep [Host=127.0.0.1:5380] body="},
      {"post with length, blanks around the value trimmed",
       "POST /api/policy/add HTTP/1.1\r\nHost: h\r\nContent-Length:  7 \t\r\n\r\n{\"a\":1}",
       "ok POST /api/policy/add 1.1 keep [Host=h] [Content-Length=7] body={\"a\":1}"},
      {"chunked with extensions and trailers",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;name=value\r\nabc\r\n0A ; x\r\n0123456789\r\n0\r\nTrailer-One: 1\r\nTrailer-Two: 2\r\n\r\n",
       "ok POST /x 1.1 keep [Host=h] [Transfer-Encoding=chunked] body=abc0123456789"},
      {"connection close among other tokens",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, CLOSE\r\n\r\n", "ok GET / 1.1 close"},
      {"http/1.0 closes by default, no host needed", "GET / HTTP/1.0\r\n\r\n", "ok GET / 1.0 close body="},
      {"http/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "ok GET / 1.0 keep"},
      {"bare LF line ends and leading empty lines", "\r\n\nGET /a?b=c HTTP/1.1\nHost: h\n\n",
       "ok GET /a?b=c 1.1 keep [Host=h] body="},
      {"same content-length twice",
       "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nab",
       "ok PUT / 1.1 keep [Host=h] [Content-Length=2, 2] [Content-Length=2] body=ab"},
      {"empty value", "GET / HTTP/1.1\r\nHost: h\r\nX-Empty:\r\n\r\n",
       "ok GET / 1.1 keep [Host=h] [X-Empty=] body="},

      {"missing host", "GET / HTTP/1.1\r\n\r\n", "error: http: missing host header"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "error: http: duplicate host header"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "error: http: content-length with transfer-encoding"},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 4\r\n\r\n",
       "error: http: invalid content-length"},
      {"signed length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +3\r\n\r\n",
       "error: http: invalid content-length"},
      {"empty length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length:\r\n\r\n",
       "error: http: invalid content-length"},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "error: http: unsupported transfer-encoding"},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "error: http: unsupported transfer-encoding"},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", "error: http: invalid header name"},
      {"folded line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n  b\r\n\r\n",
       "error: http: obsolete line folding"},
      {"no colon", "GET / HTTP/1.1\r\nHost: h\r\nnonsense\r\n\r\n", "error: http: malformed header line"},
      {"bare CR", "GET / HTTP/1.1\r\nHost: h\rX: y\r\n\r\n", "error: http: bare carriage return"},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 35),
       "error: http: invalid header value"},
      {"http/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "error: http: unsupported http version"},
      {"two blanks", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", "error: http: malformed request line"},
      {"blank in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", "error: http: malformed request line"},
      {"chunk size not hex", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "error: http: invalid chunk size"},
      {"chunk size overflow",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000001\r\n",
       "error: http: invalid chunk size"},
      {"negative chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n",
       "error: http: invalid chunk size"},
      {"chunk longer than its size",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
       "error: http: missing line end after chunk data"},
      {"bad trailer",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbad trailer\r\n\r\n",
       "error: http: malformed trailer"},

      {"stream ends before anything", "", "error: http: no message", true},
      {"stream ends after empty lines", "\r\n", "error: http: no message", true},
      {"stream ends in the header", "GET / HTTP/1.1\r\nHo", "error: http: unexpected end of stream", true},
      {"stream ends in the body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabc",
       "error: http: unexpected end of stream", true},
      {"stream ends in a chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "error: http: unexpected end of stream", true},
      {"stream ends before the last chunk",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n",
       "error: http: unexpected end of stream", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = ParseRequest(c.in, c.end);
    EXPECT_EQ(p.summary.substr(0, c.want.size()), c.want);
    if (p.err && c.want.find("error: http: no message") != 0 &&
        c.want.find("unexpected end") == std::string::npos) {
      EXPECT_TRUE(p.err.Is(ErrMalformed())) << p.err.Text();
    }
  }
}

TEST(Http1Parse, Responses) {
  struct ResponseCase : Case {
    const char* method = "GET";
  };
  const std::vector<ResponseCase> cases = {
      {{"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
        "ok 200 OK 1.1 keep [Content-Length=3] body=abc"}},
      {{"chunked with trailer",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n5\r\npedia\r\n0\r\nExpires: "
        "x\r\n\r\n",
        "ok 200 OK 1.1 keep [Transfer-Encoding=chunked] body=wikipedia"}},
      {{"until the end", "HTTP/1.1 200 OK\r\n\r\nall of it", "ok 200 OK 1.1 close body=all of it", true}},
      {{"http/1.0 until the end", "HTTP/1.0 200 OK\r\n\r\nx", "ok 200 OK 1.0 close body=x", true}},
      {{"no reason phrase", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", "ok 404  1.1 keep"}},
      {{"reason with blanks", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
        "ok 500 Internal Server Error 1.1 keep"}},
      {{"204 ignores length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n",
        "ok 204 No Content 1.1 keep"}},
      {{"304 has no body", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
        "ok 304 Not Modified 1.1 keep"}},
      {{"head has no body", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", "ok 200 OK 1.1 keep"}, "HEAD"},
      {{"interim responses skipped",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
        "ok 200 OK 1.1 keep [Content-Length=2] body=ok"}},
      {{"server says close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
        "ok 200 OK 1.1 close"}},

      {{"protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
        "error: http: unexpected protocol switch"}},
      {{"tls alert", "\x15\x03\x01\x00\x02\x02\x28", "error: http: malformed status line"}},
      {{"not http at all", "SSH-2.0-OpenSSH\r\n", "error: http: malformed status line"}},
      {{"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", "error: http: malformed status line"}},
      {{"status run into reason", "HTTP/1.1 200OK\r\n\r\n", "error: http: malformed status line"}},
      {{"status line only", "HTTP/1.1\r\n\r\n", "error: http: malformed status line"}},
      {{"empty line first", "\r\nHTTP/1.1 200 OK\r\n\r\n", "error: http: malformed status line"}},
      {{"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "error: http: content-length with transfer-encoding"}},
      {{"stream ends before anything", "", "error: http: no message", true}},
      {{"stream ends in the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
        "error: http: unexpected end of stream", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseResponse(c.in, c.method, c.end).summary.substr(0, c.want.size()), c.want);
  }
}

// A message ends where its framing says: what follows is left for the next one.
TEST(Http1Parse, StopsAtTheEndOfTheMessage) {
  const std::string first = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab";
  const std::string second = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
  Parsed p = ParseRequest(first + second);
  EXPECT_EQ(p.used, first.size());
  EXPECT_EQ(ParseRequest(second).summary, "ok GET /b 1.1 keep [Host=h] body=");

  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n";
  p = ParseResponse(chunked + "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(p.used, chunked.size());
  EXPECT_EQ(p.summary, "ok 200 OK 1.1 keep [Transfer-Encoding=chunked] body=x");
}

TEST(Http1Parse, Limits) {
  const Limits small{.max_header_bytes = 128, .max_headers = 4, .max_body_bytes = 16};
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\n";
  struct LimitCase {
    const char* name;
    std::string in;
    const Error& want;
    std::string text;
  };
  const std::vector<LimitCase> cases = {
      {"header block", head + "X: " + std::string(200, 'a') + "\r\n\r\n", ErrHeaderTooLarge(),
       "http: header block too large"},
      {"endless header line", head + std::string(5000, 'a'), ErrHeaderTooLarge(),
       "http: header block too large"},
      {"too many fields", head + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", ErrHeaderTooLarge(),
       "http: too many header fields"},
      {"declared length", head + "Content-Length: 17\r\n\r\n", ErrBodyTooLarge(), "http: body too large"},
      {"chunked body", head + "Transfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n123456789\r\n",
       ErrBodyTooLarge(), "http: body too large"},
      {"endless chunks",
       head + "Transfer-Encoding: chunked\r\n\r\n" +
           [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "1\r\nx\r\n";
             return s;
           }(),
       ErrBodyTooLarge(), "http: body too large"},
      {"endless chunk extension", head + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'e'),
       ErrMalformed(), "http: chunk line too long"},
      {"trailer block",
       head + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(200, 't') + "\r\n\r\n",
       ErrHeaderTooLarge(), "http: header block too large"},
      {"too many trailers",
       head + "Transfer-Encoding: chunked\r\n\r\n0\r\nA: 1\r\nA: 1\r\nA: 1\r\nA: 1\r\nA: 1\r\n\r\n",
       ErrHeaderTooLarge(), "http: too many trailer fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = ParseRequest(c.in, false, small);
    EXPECT_TRUE(p.err.Is(c.want)) << p.summary;
    EXPECT_EQ(p.err.Text(), c.text);
  }
  // Exactly at the limits is fine.
  EXPECT_EQ(ParseRequest(head + "Content-Length: 16\r\n\r\n" + std::string(16, 'b'), false, small).summary,
            "ok POST / 1.1 keep [Host=h] [Content-Length=16] body=" + std::string(16, 'b'));
  // Not HTTP, and longer than the limit: refused for what it is, however it arrives.
  EXPECT_EQ(ParseResponse(std::string(200, '\xe4'), "GET", false, small).summary,
            "error: http: malformed status line");
  const Parsed until_end =
      ParseResponse("HTTP/1.1 200 OK\r\n\r\n" + std::string(17, 'x'), "GET", true, small);
  EXPECT_TRUE(until_end.err.Is(ErrBodyTooLarge())) << until_end.summary;
}

TEST(Http1Write, Requests) {
  Request req = NewRequest("GET", "dns.example:443", "/dns-query?dns=AAABAAAB");
  req.headers.Add("Accept", "application/dns-message");
  req.headers.Add("Authorization", BasicAuth("Aladdin", "open sesame"));
  std::string wire;
  ASSERT_FALSE(SerializeRequest(req, wire));
  EXPECT_EQ(
      wire,
      "GET /dns-query?dns=AAABAAAB HTTP/1.1\r\nHost: dns.example:443\r\nAccept: application/dns-message\r\n"
      "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");

  Request post = NewRequest("POST", "127.0.0.1:5380", "/api/stop");
  post.headers.Add("Content-Type", "application/json");
  post.headers.Add("Content-Length", "99");  // framing is the writer's
  post.keep_alive = false;
  ASSERT_FALSE(SerializeRequest(post, wire));
  EXPECT_EQ(wire,
            "POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1:5380\r\nContent-Type: application/json\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");

  // What it writes, it reads back the same.
  post.body = "{\"domain\":\"x\"}";
  post.keep_alive = true;
  ASSERT_FALSE(SerializeRequest(post, wire));
  EXPECT_EQ(ParseRequest(wire).summary,
            "ok POST /api/stop 1.1 keep [Host=127.0.0.1:5380] [Content-Type=application/json] "
            "[Content-Length=14] body={\"domain\":\"x\"}");
}

// Nothing from a URL or a caller can split a message or start another.
TEST(Http1Write, RefusesWhatBreaksFraming) {
  std::string wire;
  Request r = NewRequest("GET", "h", "/a\r\nX: y");
  EXPECT_EQ(SerializeRequest(r, wire).Text(), "http: invalid request target \"/a\\r\\nX: y\"");
  r = NewRequest("GET", "h\r\nEvil: 1", "/");
  EXPECT_EQ(SerializeRequest(r, wire).Text(), "http: invalid value for header \"Host\"");
  r = NewRequest("GET /x", "h", "/");
  EXPECT_EQ(SerializeRequest(r, wire).Text(), "http: invalid method \"GET /x\"");
  r = NewRequest("GET", "h", "/");
  r.headers.Add("Bad Name", "v");
  EXPECT_EQ(SerializeRequest(r, wire).Text(), "http: invalid header name \"Bad Name\"");
  Response resp;
  resp.reason = "OK\r\nX: y";
  EXPECT_EQ(SerializeResponse(resp, wire).Text(), "http: invalid reason phrase \"OK\\r\\nX: y\"");
  resp = Response{.status = 204, .body = "x"};
  EXPECT_EQ(SerializeResponse(resp, wire).Text(), "http: status 204 does not allow a body");
}

TEST(Http1Write, Responses) {
  std::string wire;
  Response resp{.status = 404, .body = "404 page not found\n"};
  resp.headers.Add("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Add("X-Content-Type-Options", "nosniff");
  ASSERT_FALSE(SerializeResponse(resp, wire));
  EXPECT_EQ(wire,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
            "nosniff\r\n"
            "Content-Length: 19\r\n\r\n404 page not found\n");
  EXPECT_EQ(
      ParseResponse(wire).summary,
      "ok 404 Not Found 1.1 keep [Content-Type=text/plain; charset=utf-8] [X-Content-Type-Options=nosniff] "
      "[Content-Length=19] body=404 page not found\n");

  // HEAD: the length of the body it would have had, no body.
  resp = Response{.status = 200, .reason = "Fine", .body = "abc", .keep_alive = false};
  ASSERT_FALSE(SerializeResponse(resp, wire, true));
  EXPECT_EQ(wire, "HTTP/1.1 200 Fine\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");

  resp = Response{.status = 204};
  ASSERT_FALSE(SerializeResponse(resp, wire));
  EXPECT_EQ(wire, "HTTP/1.1 204 No Content\r\n\r\n");
}

TEST(Http1Message, HeadersAndTargets) {
  Headers h{{"Content-Type", "a"}, {"X-Multi", "one"}, {"x-multi", "two"}};
  ASSERT_NE(h.Get("content-type"), nullptr);
  EXPECT_EQ(*h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(*h.Get("X-MULTI"), "one");
  EXPECT_EQ(h.Get("missing"), nullptr);
  h.Set("x-Multi", "three");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(*h.Get("x-multi"), "three");
  h.Add("Connection", "keep-alive , Upgrade");
  EXPECT_TRUE(h.HasToken("connection", "upgrade"));
  EXPECT_FALSE(h.HasToken("connection", "close"));
  h.Remove("CONNECTION");
  EXPECT_FALSE(h.Has("Connection"));

  Request r;
  r.target = "/api/status?x=1#frag";
  EXPECT_EQ(r.Path(), "/api/status");
  EXPECT_EQ(r.Query(), "x=1");
  r.target = "/api/stop";
  EXPECT_EQ(r.Path(), "/api/stop");
  EXPECT_EQ(r.Query(), "");
}

}  // namespace
}  // namespace ombrix::net::http
