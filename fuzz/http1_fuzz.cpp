// The HTTP/1.1 parsers read what any peer sends. Whatever the bytes, neither parser may crash or grow
// past its limits; feeding the bytes at once, in pieces or one by one must give the same result; and
// a message that parses must write out and parse back to the same message.
//
// Input: one byte of switches (small limits, end of stream after the input, response to HEAD), one
// byte for the piece size, then the bytes of the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http1.h"

using namespace ombrix::net::http;

namespace {

const Limits kRoomy{.max_header_bytes = 1 << 20, .max_headers = 1000, .max_body_bytes = 1 << 20};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http1_fuzz: %s\n", what);
    std::abort();
  }
}

bool IsFraming(const std::string& name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return lower == "content-length" || lower == "transfer-encoding" || lower == "connection";
}

// The header fields that the writers pass on as they are.
std::string PlainFields(const Headers& headers) {
  std::string out;
  for (const auto& h : headers) {
    if (!IsFraming(h.name)) out += h.name + "\n" + h.value + "\n";
  }
  return out;
}

std::string Describe(const Request& r) {
  return r.method + " " + r.target + " " + std::to_string(r.minor_version) + (r.keep_alive ? "k" : "c") +
         "\n" + PlainFields(r.headers) + "|" + r.body;
}

std::string Describe(const Response& r) {
  return std::to_string(r.status) + " " + r.reason + " " + std::to_string(r.minor_version) +
         (r.keep_alive ? "k" : "c") + "\n" + PlainFields(r.headers) + "|" + r.body;
}

struct Outcome {
  std::string summary;
  size_t used = 0;
  bool ok = false;
};

template <class Parser, class Message>
Outcome Run(Parser parser, std::string_view in, size_t step, bool end, const Limits& limits, Message& out) {
  Outcome o;
  while (o.used < in.size() && !parser.Done() && !parser.error()) {
    const std::string_view piece = in.substr(o.used, step);
    const size_t n = parser.Feed(piece);
    Check(n <= piece.size(), "used more than it was given");
    o.used += n;
    if (n < piece.size()) {
      Check(parser.Done() || parser.error(), "stopped early without a result");
      break;
    }
  }
  if (end && !parser.Done() && !parser.error()) parser.FeedEnd();
  if (parser.error()) {
    o.summary = "error " + parser.error().Text();
    Check(o.summary.rfind("error http: ", 0) == 0, "error text without the http: prefix");
  } else if (parser.Done()) {
    out = parser.Take();
    Check(out.body.size() <= limits.max_body_bytes, "body over the limit");
    o.summary = Describe(out);
    o.ok = true;
  } else {
    o.summary = "incomplete";
  }
  return o;
}

// True when the message parsed (into `msg`).
template <class MakeParser, class Message>
bool Agree(MakeParser make, std::string_view in, size_t step, bool end, const Limits& limits, Message& msg) {
  Message other;
  const Outcome whole = Run(make(), in, in.size() + 1, end, limits, msg);
  const Outcome pieces = Run(make(), in, step, end, limits, other);
  if (whole.summary != pieces.summary) {
    std::fprintf(stderr, "whole:  %s\npieces: %s\n", whole.summary.c_str(), pieces.summary.c_str());
  }
  Check(whole.summary == pieces.summary, "pieces and whole disagree");
  Check(!whole.ok || whole.used == pieces.used, "pieces and whole end at different places");
  if (in.size() <= 512) {
    const Outcome bytes = Run(make(), in, 1, end, limits, other);
    Check(whole.summary == bytes.summary, "bytes and whole disagree");
  }
  return whole.ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t step = data[1] % 64 + 1;
  const std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  const Limits limits =
      (flags & 1) ? Limits{.max_header_bytes = 256, .max_headers = 8, .max_body_bytes = 64} : Limits{};
  const bool end = flags & 2;
  const std::string method = (flags & 4) ? "HEAD" : "GET";

  // Written messages are HTTP/1.1 with CRLF line ends and framing fields of the writer's choice: they
  // may be larger than what was read, so they are read back with room to spare. An HTTP/1.0 request
  // may lack the Host field that 1.1 requires.
  Request req;
  if (Agree([&] { return RequestParser(limits); }, in, step, end, limits, req) && req.minor_version == 1) {
    std::string wire;
    Check(!SerializeRequest(req, wire), "a parsed request does not write");
    RequestParser again(kRoomy);
    if (again.Feed(wire) != wire.size() || !again.Done()) {
      std::fprintf(stderr, "written: %s\nerror: %s\n", wire.c_str(), again.error().Text().c_str());
    }
    Check(again.Done(), "a written request does not parse whole");
    Check(Describe(again.Take()) == Describe(req), "request changed on the way round");
  }

  Response resp;
  if (Agree([&] { return ResponseParser(method, limits); }, in, step, end, limits, resp)) {
    std::string wire;
    Check(!SerializeResponse(resp, wire, method == "HEAD"), "a parsed response does not write");
    // What the writer fills in: the version, and the standard phrase for an empty one.
    resp.minor_version = 1;
    if (resp.reason.empty()) resp.reason = StatusText(resp.status);
    ResponseParser again(method, kRoomy);
    if (again.Feed(wire) != wire.size() || !again.Done()) {
      std::fprintf(stderr, "written: %s\nerror: %s\n", wire.c_str(), again.error().Text().c_str());
    }
    Check(again.Done(), "a written response does not parse whole");
    Check(Describe(again.Take()) == Describe(resp), "response changed on the way round");
  }
  return 0;
}
