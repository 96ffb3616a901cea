// What an upstream exchange makes of one received message: it takes the reply only when it carries
// the ID that went out and asks the query's questions (names without regard to ASCII case), and
// then hands it back with the caller's ID. Checked against a plain restatement of that rule on
// fuzzed queries and replies, for datagrams (anything else is passed over) and streams (anything
// else is an error).
//
// Input: two bytes of the ID on the wire, two bytes of query length, the query, and the received
// message in the rest.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dnsmsg/message.h"
#include "net/dns_exchange.h"

using namespace ombrix;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "reply_accept_fuzz: %s\n", what);
    std::abort();
  }
}

std::string Lower(const dnsmsg::Name& n) {
  std::string s = n.Wire();
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The rule as a reader would state it, on a fully decoded reply.
bool Ours(const dnsmsg::Message& reply, const dnsmsg::Message& query) {
  if (reply.question.size() != query.question.size()) return false;
  for (size_t i = 0; i < query.question.size(); ++i) {
    const auto& a = reply.question[i];
    const auto& b = query.question[i];
    if (a.qtype != b.qtype || a.qclass != b.qclass || Lower(a.name) != Lower(b.name)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto wire_id = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const size_t qlen = static_cast<size_t>(data[2]) << 8 | data[3];
  if (4 + qlen > size) return 0;
  dnsmsg::Message query;
  if (dnsmsg::Message::Unpack(in.substr(4, qlen), query)) return 0;
  query.id = static_cast<uint16_t>(~wire_id);  // the caller's ID is never the one on the wire here
  const std::string_view received = in.substr(4 + qlen);

  const auto header = dnsmsg::ParseHeader(received);
  dnsmsg::Message full;
  const Error unpack_err = dnsmsg::Message::Unpack(received, full);
  // The questions as far as they decode: a message cut short inside them is not ours either.
  const bool ours = header && header->id == wire_id && Ours(full, query);

  for (bool datagram : {true, false}) {
    bool skip = false;
    net::ExchangeResult r = net::detail::ReadReply(received, query, wire_id, datagram, skip);
    Check(r.dropped == 0, "one message read counted as dropped");
    if (ours) {
      Check(!skip, "our reply was passed over");
      Check(r.msg != nullptr, "our reply was not handed back");
      Check(r.msg->id == query.id, "the caller's ID is not on the reply");
      Check(r.err.ok() == unpack_err.ok(), "the unpack outcome changed");
      dnsmsg::Message want = full;
      want.id = query.id;
      Check(*r.msg == want, "the reply handed back is not the one received");
      continue;
    }
    if (datagram) {
      Check(skip, "a datagram that is not the reply was taken");
      Check(r.msg == nullptr && r.err.ok(), "a passed-over datagram left a result");
      continue;
    }
    Check(!skip, "a stream reply was passed over");
    Check(r.msg == nullptr, "a stream reply that is not ours was handed back");
    Check(!r.err.ok(), "a stream reply that is not ours is no error");
    if (!header)
      Check(r.err.Is(net::ErrShortRead()), "a runt is not a short read");
    else if (header->id != wire_id)
      Check(r.err.Is(net::ErrIdMismatch()), "another ID is not an id mismatch");
    else
      Check(r.err.Text().rfind("dns: ", 0) == 0, "an error without the dns: prefix");
  }
  return 0;
}
