// Admission, shared by both listeners: which requests are served, answered at once from their
// header, or dropped.
#include "dns/server/server_facility.h"

#include "dns/reply_rules.h"

namespace ombrix::dns {

// Lets a writer with no packed path of its own still send ready bytes: the wire is unpacked back
// into a message and written through WriteMsg. A wire that fails to unpack returns that error and
// sends nothing.
asio::awaitable<Error> ResponseWriter::WritePacked(std::string_view wire) {
  dnsmsg::Message msg;
  if (Error err = dnsmsg::Message::Unpack(wire, msg)) co_return err;
  msg.compress = true;
  co_return co_await WriteMsg(msg);
}

Admission Admit(std::string_view wire) {
  Admission a;
  auto h = dnsmsg::ParseHeader(wire);
  // A header that cannot be parsed, or one marked as a response, leaves the Admission as
  // constructed.
  if (!h || h->Response()) return a;
  const uint8_t op = h->Opcode();
  if (op != dnsmsg::kOpcodeQuery && op != dnsmsg::kOpcodeNotify) {
    a.kind = Admission::kReply;
    a.reply = HeaderReply(*h, op, dnsmsg::kRcodeNotImplemented);
    return a;
  }
  // A query must carry exactly one question. More than one answer or authority record, or more
  // than two additional records, gets FORMERR from the header alone, before any full unpack;
  // qdcount 0 or 2 is refused the same way.
  if (h->qdcount != 1 || h->ancount > 1 || h->nscount > 1 || h->arcount > 2) {
    a.kind = Admission::kReply;
    a.reply = HeaderReply(*h, dnsmsg::kOpcodeQuery, dnsmsg::kRcodeFormatError);
    return a;
  }
  auto req = std::make_shared<dnsmsg::Message>();
  if (Error err = dnsmsg::Message::Unpack(wire, *req)) {
    a.kind = Admission::kReply;
    a.reply = HeaderReply(*h, dnsmsg::kOpcodeQuery, dnsmsg::kRcodeFormatError);
    // The FORMERR reply carries whatever question the failed unpack decoded.
    a.reply.question = std::move(req->question);
    return a;
  }
  a.kind = Admission::kServe;
  a.request = std::move(req);
  return a;
}

}  // namespace ombrix::dns
