// DNS over HTTPS reads what an upstream's web server sends. One response, written once as HTTP/1.1
// and once as HTTP/2, must give the same outcome on both; the caller always gets its own message ID
// back; and the request's path is the configured URL's path exactly as the user wrote it.
//
// Input: the first line is the text after "http://127.0.0.1" in the configured URL (its port, path,
// query, fragment). Then two bytes of the query's ID, a status byte (below 128: 200), a flags byte (bits 0-1:
// interim responses, bit 2: chunked over HTTP/1.1, bit 3: content-length over HTTP/2), a count of header
// fields and each field as a name byte, a length byte and its value bytes; the rest is the body, cut
// into chunks or DATA frames at every 0xFF 0xFE pair.
//
// The client reaches each server through a socket pair: no network.
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/url.h"
#include "config/nameserver.h"
#include "dns/upstream/doh.h"
#include "dnsmsg/message.h"
#include "net/dns_exchange.h"

namespace {

using namespace ombrix;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the server answers, before it is written in either version.
struct Script {
  std::string url_tail;
  uint16_t id = 0;
  int status = 200;
  int interim = 0;
  bool chunked = false;
  bool h2_length = false;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> pieces;
};

Script Read(std::string_view in) {
  Script s;
  const size_t nl = in.find('\n');
  s.url_tail = std::string(in.substr(0, nl));
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto byte = [&]() -> uint8_t {
    if (in.empty()) return 0;
    const auto b = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return b;
  };
  s.id = static_cast<uint16_t>(byte() << 8);
  s.id |= byte();
  const uint8_t status = byte();
  static constexpr int kStatuses[] = {200, 201, 204, 206, 299, 301, 304, 400,
                                      403, 404, 418, 429, 500, 502, 503, 599};
  s.status = status < 128 ? 200 : kStatuses[status % std::size(kStatuses)];
  const uint8_t flags = byte();
  s.interim = flags & 3;
  s.chunked = flags & 4;
  s.h2_length = flags & 8;
  // Names that neither version treats specially; values of visible characters.
  static const char* const kNames[] = {"content-type", "cache-control", "link", "server", "x-fuzz", "age"};
  for (int n = byte() % 5; n > 0; --n) {
    std::string name = kNames[byte() % std::size(kNames)];
    std::string value;
    for (int len = byte() % 48; len > 0; --len) value += static_cast<char>(0x21 + byte() % 94);
    s.fields.emplace_back(std::move(name), std::move(value));
  }
  const std::string body(in);
  size_t start = 0;
  for (size_t cut; (cut = body.find("\xff\xfe", start)) != std::string::npos; start = cut + 2) {
    s.pieces.push_back(body.substr(start, cut - start));
  }
  s.pieces.push_back(body.substr(start));
  if (s.status == 204 || s.status == 304) s.pieces.clear();  // neither version has a body there
  return s;
}

std::string Body(const Script& s) {
  std::string b;
  for (const auto& p : s.pieces) b += p;
  return b;
}

std::string Http1(const Script& s) {
  std::string out;
  for (int i = 0; i < s.interim; ++i) out += "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n";
  out += fmt::format("HTTP/1.1 {} Status\r\n", s.status);
  for (const auto& [n, v] : s.fields) out += n + ": " + v + "\r\n";
  if (s.status == 204 || s.status == 304) return out + "\r\n";
  if (!s.chunked) return out + fmt::format("Content-Length: {}\r\n\r\n", Body(s).size()) + Body(s);
  out += "Transfer-Encoding: chunked\r\n\r\n";
  for (const auto& p : s.pieces) {
    if (!p.empty()) out += fmt::format("{:x}\r\n", p.size()) + p + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int i = 3; i >= 0; --i) f += static_cast<char>(stream >> (8 * i));
  return f + std::string(payload);
}

// HPACK: a field "literal without indexing, new name", no Huffman coding.
void PutInt(std::string& out, uint64_t v) {
  if (v < 127) {
    out += static_cast<char>(v);
    return;
  }
  out += static_cast<char>(127);
  for (v -= 127; v >= 128; v >>= 7) out += static_cast<char>(0x80 | (v & 0x7f));
  out += static_cast<char>(v);
}
void PutField(std::string& out, std::string_view name, std::string_view value) {
  out += '\0';
  PutInt(out, name.size());
  out += name;
  PutInt(out, value.size());
  out += value;
}

std::string Http2(const Script& s) {
  constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
  std::string out = Frame(0x4, 0, 0, "") + Frame(0x4, 0x1, 0, "");  // SETTINGS, and the ACK of the client's
  for (int i = 0; i < s.interim; ++i) {
    std::string block;
    PutField(block, ":status", "103");
    PutField(block, "link", "</a>");
    out += Frame(0x1, kEndHeaders, 1, block);
  }
  const std::string body = Body(s);
  std::string block;
  PutField(block, ":status", std::to_string(s.status));
  for (const auto& [n, v] : s.fields) PutField(block, n, v);
  if (s.h2_length) PutField(block, "content-length", std::to_string(body.size()));
  const bool no_data = s.pieces.empty();
  out += Frame(0x1, kEndHeaders | (no_data ? kEndStream : 0), 1, block);
  for (size_t i = 0; i < s.pieces.size(); ++i) {
    std::string_view p = s.pieces[i];
    do {
      const std::string_view part = p.substr(0, 16384);
      p.remove_prefix(part.size());
      const bool last = p.empty() && i + 1 == s.pieces.size();
      out += Frame(0x0, last ? kEndStream : 0, 1, part);
    } while (!p.empty());
  }
  return out;
}

// The :path of the first HEADERS frame the client wrote, once it is all there.
std::optional<std::string> Http2Path(const std::string& in) {
  for (size_t at = 24; in.size() >= at + 9;) {
    const size_t len = static_cast<uint8_t>(in[at]) << 16 | static_cast<uint8_t>(in[at + 1]) << 8 |
                       static_cast<uint8_t>(in[at + 2]);
    if (in.size() < at + 9 + len) return std::nullopt;
    if (in[at + 3] != 0x1) {
      at += 9 + len;
      continue;
    }
    const auto flags = static_cast<uint8_t>(in[at + 4]);
    std::string_view block(in.data() + at + 9, len);
    if (flags & 0x8) block = block.substr(1, block.size() - 1 - static_cast<uint8_t>(block[0]));
    if (flags & 0x20) block.remove_prefix(5);
    nghttp2_hd_inflater* inflater = nullptr;
    nghttp2_hd_inflate_new(&inflater);
    std::string path;
    auto* p = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int iflags = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &iflags, p, left, 1);
      if (n < 0) break;
      p += n;
      left -= static_cast<size_t>(n);
      if (iflags & NGHTTP2_HD_INFLATE_EMIT) {
        if (std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == ":path")
          path.assign(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      }
      if (iflags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater);
        break;
      }
      if (n == 0 && !(iflags & NGHTTP2_HD_INFLATE_EMIT)) break;
    }
    nghttp2_hd_inflate_del(inflater);
    return path;
  }
  return std::nullopt;
}

std::optional<std::string> Http1Path(const std::string& in) {
  if (in.find("\r\n\r\n") == std::string::npos) return std::nullopt;
  const size_t sp1 = in.find(' ');
  const size_t sp2 = in.find(' ', sp1 + 1);
  return in.substr(sp1 + 1, sp2 - sp1 - 1);
}

// The server: reads one request, answers `reply`, and reads on until the client goes.
asio::awaitable<void> Serve(asio::local::stream_protocol::socket sock, bool h2, std::string reply,
                            std::shared_ptr<std::optional<std::string>> target) {
  std::string in;
  std::array<char, 4096> buf;
  while (!*target) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kAsTuple);
    if (ec) co_return;
    in.append(buf.data(), n);
    *target = h2 ? Http2Path(in) : Http1Path(in);
  }
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(reply), kAsTuple);
  while (!ec) std::tie(ec, n) = co_await sock.async_read_some(asio::buffer(buf), kAsTuple);
}

// Hands out one end of a socket pair, once.
class PairDialer final : public net::Dialer {
 public:
  explicit PairDialer(int fd) : fd_(fd) {}
  ~PairDialer() override {
    if (fd_ >= 0) ::close(fd_);
  }
  asio::awaitable<Result<net::ConnPtr>> DialContext(async::Context, std::string, std::string) override {
    if (fd_ < 0) co_return Error::New("no second connection");
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    s.assign(asio::ip::tcp::v4(), std::exchange(fd_, -1));
    co_return std::make_shared<net::Conn>(std::move(s));
  }
  asio::awaitable<Result<asio::ip::udp::socket>> ListenPacket(async::Context, std::string,
                                                              std::string) override {
    co_return Error::New("no datagrams here");
  }

 private:
  int fd_;
};

struct Outcome {
  std::optional<std::string> target;  // what the server was asked for
  std::string reply;                  // packed, when there is a message
  std::string error;
  bool id_mismatch = false;
};

asio::awaitable<Outcome> Exchange(const Url& url, const Script& s, bool h2) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  Outcome out;
  auto target = std::make_shared<std::optional<std::string>>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex,
                 Serve(asio::local::stream_protocol::socket(ex, asio::local::stream_protocol(), fds[1]), h2,
                       h2 ? Http2(s) : Http1(s), target),
                 asio::detached);
  auto client = std::make_shared<dns::DoHClient>(url, dns::DefaultHttpVersions(),
                                                 std::make_shared<PairDialer>(fds[0]), false, "");
  if (h2) client->UseCleartextHttp2ForTest();
  auto query = std::make_shared<dnsmsg::Message>();
  query->id = s.id;
  query->recursion_desired = true;
  query->question.push_back({*dnsmsg::Name::FromText("a.test."), dnsmsg::kTypeA, dnsmsg::kClassINET});
  const dnsmsg::Message asked = *query;
  auto r = co_await client->ExchangeContext({}, query);
  client->Close();
  // The caller's query is its own, and a reply carries the caller's ID whatever came back.
  if (query->id != asked.id) std::abort();
  if (r.msg) {
    if (r.msg->id != s.id) std::abort();
    auto packed = r.msg->Pack();
    if (!packed) std::abort();
    out.reply = *packed;
  }
  if (r.err) {
    out.error = r.err.Text();
    out.id_mismatch = r.err.Is(net::ErrIdMismatch());
  }
  out.target = *target;
  co_return out;
}

// Whether `p` is written in characters a URL path carries as they are, every "%" starting an
// escape: such a path must go out unchanged.
bool IsEscapedPath(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '%') {
      if (p.size() - i < 3 || !std::isxdigit(static_cast<unsigned char>(p[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(p[i + 2])))
        return false;
      i += 2;
    } else if (!std::isalnum(c) &&
               std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The request's path (before "?dns=") against the path of the configured text.
void CheckPath(const std::string& configured, const std::string& target) {
  const size_t q = target.find('?');
  if (q == std::string::npos || target.compare(q, 5, "?dns=") != 0) std::abort();
  const std::string sent = target.substr(0, q);
  std::string_view written = configured;
  written = written.substr(0, written.find('#'));
  written = written.substr(0, written.find('?'));
  written.remove_prefix(std::string_view("http://").size());
  const size_t slash = written.find('/');
  written = slash == std::string_view::npos ? std::string_view() : written.substr(slash);
  // A URL without a path asks for "/".
  const std::string want = written.empty() ? "/" : std::string(written);
  if (IsEscapedPath(want)) {
    if (sent != want) std::abort();
    return;
  }
  auto a = ParseUrl("http://h" + sent);
  auto b = ParseUrl("http://h" + want);
  if (!a || !b || a->path != b->path) std::abort();
}

void Run(const uint8_t* data, size_t size) {
  const Script s = Read(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string configured = "http://127.0.0.1" + s.url_tail;
  auto servers = config::ParseNameServer({configured});
  if (!servers || servers->size() != 1 || (*servers)[0].net != "https") return;
  auto url = ParseUrl((*servers)[0].addr);
  if (!url) std::abort();  // the nameserver syntax hands the client only URLs it can read

  asio::io_context io;
  std::optional<Outcome> h1, h2;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        h1 = co_await Exchange(*url, s, false);
        h2 = co_await Exchange(*url, s, true);
        io.stop();
      },
      asio::detached);
  io.run();
  if (!h1 || !h2) std::abort();
  for (const Outcome* o : {&*h1, &*h2}) {
    if (o->target) CheckPath(configured, *o->target);
  }
  // The server answered both or neither (a request that could not be written goes nowhere).
  if (h1->target.has_value() != h2->target.has_value()) std::abort();
  if (!h1->target) return;
  // The same answer gives the same outcome: the same message, and the same error where the error
  // is about the answer (status, body, ID) rather than the HTTP version that carried it.
  if (h1->reply != h2->reply || h1->id_mismatch != h2->id_mismatch) std::abort();
  if (h1->error.empty() != h2->error.empty()) std::abort();
  for (const char* about : {"expected status", "unpacking response"}) {
    const bool a = h1->error.starts_with(about), b = h2->error.starts_with(about);
    if (a != b || (a && h1->error != h2->error)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
