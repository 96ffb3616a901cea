#include "net/dns_exchange.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/platform.h"

namespace ombrix::net {

namespace {
constexpr size_t kMaxReceiveBuffer = 65535;  // an EDNS0 payload size is 16 bits
}  // namespace

using dnsmsg::Message;
using dnsmsg::RR;

const Error& ErrIdMismatch() {
  static const Error kE = Error::New("dns: id mismatch");
  return kE;
}

const Error& ErrQuestionMismatch() {
  static const Error kE = Error::New("dns: question mismatch");
  return kE;
}

uint16_t NewMessageId() {
  uint16_t id = 0;
  platform::ThreadSecureRandom(&id, sizeof id);
  return id;
}

const Error& ErrShortRead() {
  static const Error kE = Error::New("dns: short read");
  return kE;
}

size_t ReceiveBufferSize(const Message& query) {
  const RR* opt = query.IsEdns0();
  if (opt != nullptr && opt->UdpSize() >= dnsmsg::kMinMsgSize) return opt->UdpSize();
  return kDefaultReceiveBuffer;
}

namespace detail {

Error PackWithPrefix(const Message& query, std::string& out) {
  out.assign(2, '\0');
  if (Error err = query.Pack(out)) return err;
  const size_t len = out.size() - 2;
  if (len > 0xFFFF) return Error::New("dns: message too large for a stream");
  out[0] = static_cast<char>(len >> 8);
  out[1] = static_cast<char>(len);
  return {};
}

bool SameQuestions(const Message& reply, const Message& query) {
  if (reply.question.size() != query.question.size()) return false;
  for (size_t i = 0; i < query.question.size(); ++i) {
    const auto& a = reply.question[i];
    const auto& b = query.question[i];
    if (a.qtype != b.qtype || a.qclass != b.qclass || !a.name.EqualFold(b.name)) return false;
  }
  return true;
}

ExchangeResult ReadReply(std::string_view data, const Message& query, uint16_t wire_id, bool datagram,
                         bool& skip) {
  skip = false;
  const auto header = dnsmsg::ParseHeader(data);
  // Over UDP whatever cannot be the reply is passed over and the wait goes on: a runt has no ID to
  // match, and the ID is checked on the raw header first, so undecodable datagrams from the wrong
  // exchange cost nothing.
  if (!header) {
    if (datagram) {
      skip = true;
      return {};
    }
    return {nullptr, ErrShortRead()};
  }
  if (header->id != wire_id) {
    if (datagram) {
      skip = true;
      return {};
    }
    return {nullptr, ErrIdMismatch()};
  }
  auto msg = std::make_shared<Message>();
  Error err = Message::Unpack(data, *msg);
  // The right ID alone is one guess in 65536: a reply about another question (or one whose question
  // did not even decode) would put an answer under the wrong name.
  if (!SameQuestions(*msg, query)) {
    if (datagram) {
      skip = true;
      return {};
    }
    return {nullptr, err ? err : ErrQuestionMismatch()};
  }
  msg->id = query.id;
  return {std::move(msg), std::move(err)};
}

}  // namespace detail

asio::awaitable<ExchangeResult> Exchange(asio::ip::udp::socket& sock, const Message& query,
                                         std::chrono::steady_clock::duration timeout) {
  constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);
  detail::Deadline deadline(sock.get_executor(), std::chrono::steady_clock::now() + timeout, [&sock] {
    std::error_code ec;
    sock.cancel(ec);
  });
  // Non-blocking, the send nearly always completes at once and the reply is read only once the
  // socket is readable: one receive call per reply, and neither needs a buffer that outlives the
  // call. Asio would switch the socket to non-blocking for its first wait anyway.
  std::error_code ec;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (ec) co_return ExchangeResult{nullptr, Error::FromCode(ec)};

  // Buffers per thread carry the query out and each reply in; nothing else on this thread runs
  // between a call and the use of what it left in them. The reply buffer is never cleared.
  thread_local std::string buf;
  thread_local std::unique_ptr<char[]> reply(new char[kMaxReceiveBuffer]);
  buf.clear();
  if (Error err = query.Pack(buf)) co_return ExchangeResult{nullptr, err};
  const uint16_t wire_id = NewMessageId();
  buf[0] = static_cast<char>(wire_id >> 8);
  buf[1] = static_cast<char>(wire_id);
  // The kernel already passes a connected socket only its peer's datagrams; the sender is checked
  // here too, so that the rule does not rest on how the socket was made.
  const asio::ip::udp::endpoint peer = sock.remote_endpoint(ec);
  if (ec) co_return ExchangeResult{nullptr, Error::FromCode(ec)};
  sock.send(asio::buffer(buf), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    std::string copy = buf;  // the wait below lets other tasks use the thread's buffer
    auto [wec, written] = co_await sock.async_send(asio::buffer(copy), kUse);
    ec = wec;
  }
  if (ec) co_return ExchangeResult{nullptr, detail::IoError(ec, deadline)};

  // After a wake-up every waiting datagram is read before the next wait: one readiness report
  // may stand for several of them, and none comes for those already waiting.
  const size_t size = ReceiveBufferSize(query);
  bool readable = false;
  int dropped = 0;
  asio::ip::udp::endpoint from;
  for (;;) {
    if (deadline.Expired()) co_return ExchangeResult{nullptr, ErrTimeout(), dropped};
    if (!readable) {
      auto [wec] = co_await sock.async_wait(asio::socket_base::wait_read, kUse);
      if (wec) co_return ExchangeResult{nullptr, detail::IoError(wec, deadline), dropped};
      readable = true;
    }
    const size_t got = sock.receive_from(asio::buffer(reply.get(), size), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      readable = false;
      continue;
    }
    if (ec) co_return ExchangeResult{nullptr, detail::IoError(ec, deadline), dropped};
    bool skip = from != peer;
    ExchangeResult r;
    if (!skip) r = detail::ReadReply(std::string_view(reply.get(), got), query, wire_id, true, skip);
    if (!skip) {
      r.dropped = dropped;
      co_return r;
    }
    ++dropped;
  }
}

asio::awaitable<ExchangeResult> Exchange(Stream& stream, const Message& query,
                                         std::chrono::steady_clock::duration timeout) {
  detail::Deadline deadline(stream.get_executor(), std::chrono::steady_clock::now() + timeout,
                            [&stream] { stream.Cancel(); });
  std::string wire;
  if (Error err = detail::PackWithPrefix(query, wire)) co_return ExchangeResult{nullptr, err};
  const uint16_t wire_id = NewMessageId();
  wire[2] = static_cast<char>(wire_id >> 8);
  wire[3] = static_cast<char>(wire_id);
  IoResult w = co_await stream.Write(asio::buffer(wire));
  if (w.ec) co_return ExchangeResult{nullptr, detail::IoError(w.ec, deadline)};
  if (deadline.Expired()) co_return ExchangeResult{nullptr, ErrTimeout()};

  unsigned char prefix[2];
  IoResult l = co_await ReadFull(stream, asio::buffer(prefix));
  if (l.ec) co_return ExchangeResult{nullptr, detail::IoError(l.ec, deadline)};
  if (deadline.Expired()) co_return ExchangeResult{nullptr, ErrTimeout()};
  const size_t len = static_cast<size_t>(prefix[0]) << 8 | prefix[1];
  std::string body(len, '\0');
  IoResult b = co_await ReadFull(stream, asio::buffer(body));
  if (b.ec) co_return ExchangeResult{nullptr, detail::IoError(b.ec, deadline)};
  bool skip = false;
  co_return detail::ReadReply(body, query, wire_id, false, skip);
}

}  // namespace ombrix::net
