#include "net/dns_exchange.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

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

const Error& ErrShortRead() {
  static const Error kE = Error::New("dns: short read");
  return kE;
}

size_t ReceiveBufferSize(const Message& query) {
  const RR* opt = query.IsEdns0();
  if (opt != nullptr && opt->UDPSize() >= dnsmsg::kMinMsgSize) return opt->UDPSize();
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

ExchangeResult ReadReply(std::string_view data, uint16_t id, bool datagram, bool& skip) {
  skip = false;
  const auto header = dnsmsg::ParseHeader(data);
  if (!header) return {nullptr, ErrShortRead()};
  // The ID is checked on the raw header first, so undecodable datagrams from the wrong exchange
  // are skipped like any other stray reply instead of ending this one.
  if (header->id != id) {
    if (datagram) {
      skip = true;
      return {};
    }
    return {nullptr, ErrIdMismatch()};
  }
  auto msg = std::make_shared<Message>();
  Error err = Message::Unpack(data, *msg);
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
  for (;;) {
    if (deadline.Expired()) co_return ExchangeResult{nullptr, ErrTimeout()};
    if (!readable) {
      auto [wec] = co_await sock.async_wait(asio::socket_base::wait_read, kUse);
      if (wec) co_return ExchangeResult{nullptr, detail::IoError(wec, deadline)};
      readable = true;
    }
    const size_t got = sock.receive(asio::buffer(reply.get(), size), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      readable = false;
      continue;
    }
    if (ec) co_return ExchangeResult{nullptr, detail::IoError(ec, deadline)};
    bool skip = false;
    ExchangeResult r = detail::ReadReply(std::string_view(reply.get(), got), query.id, true, skip);
    if (!skip) co_return r;
  }
}

asio::awaitable<ExchangeResult> Exchange(Stream& stream, const Message& query,
                                         std::chrono::steady_clock::duration timeout) {
  detail::Deadline deadline(stream.get_executor(), std::chrono::steady_clock::now() + timeout,
                            [&stream] { stream.Cancel(); });
  std::string wire;
  if (Error err = detail::PackWithPrefix(query, wire)) co_return ExchangeResult{nullptr, err};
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
  co_return detail::ReadReply(body, query.id, false, skip);
}

}  // namespace ombrix::net
