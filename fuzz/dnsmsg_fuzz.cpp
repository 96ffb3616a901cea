// Unpack of untrusted bytes must never crash, and what unpacks must pack and unpack to the same message,
// with and without compression; truncation and the text forms must hold up on whatever decodes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "dnsmsg/edns0_subnet.h"
#include "dnsmsg/message.h"
#include "dnsmsg/svcb.h"

using namespace ombrix::dnsmsg;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dnsmsg_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Message first;
  if (ombrix::Error err = Message::Unpack(in, first)) {
    Check(err.Text().rfind("dns: ", 0) == 0, "unpack error without the dns: prefix");
    return 0;
  }
  for (bool compress : {false, true}) {
    first.compress = compress;
    auto wire = first.Pack();
    if (!wire.ok()) {
      // Decompressing names can grow an RDATA near the 64 KiB limit past it; nothing else may fail.
      Check(wire.error().Text() == "dns: rdata exceeds 65535 octets", "pack failed on an unpacked message");
      return 0;
    }
    Check(first.Len() == wire->size(), "Len differs from the packed size");
    Message second;
    ombrix::Error err = Message::Unpack(*wire, second);
    Check(!err, "re-packed message does not unpack");
    second.compress = compress;
    Check(second == first, "unpack -> pack -> unpack is not stable");
  }
  for (const auto& q : first.question) {
    auto name = Name::FromText(q.name.ToText());
    Check(name.ok() && *name == q.name, "name text does not round-trip");
    Check(q.ToText().size() > q.name.Wire().size(), "question text too short");
  }
  // The value decoders read the same untrusted bytes; a client-subnet option that decodes re-encodes alike.
  for (const auto* section : {&first.answer, &first.ns, &first.extra}) {
    for (const auto& rr : *section) {
      if (const auto* svcb = std::get_if<rdata::SVCB>(&rr.data)) {
        for (const auto& p : svcb->params) {
          (void)ParseAlpn(p.value);
          (void)ParsePort(p.value);
          (void)ParseIPv4Hint(p.value);
          (void)ParseIPv6Hint(p.value);
          (void)EchPublicName(p.value);
        }
      } else if (const auto* opt = std::get_if<rdata::OPT>(&rr.data)) {
        for (const auto& o : opt->options) {
          auto ecs = Edns0Subnet::Unpack(o.data);
          if (!ecs.ok()) continue;
          auto again = ecs->Pack();
          Check(again.ok(), "decoded client subnet does not encode");
          auto back = Edns0Subnet::Unpack(*again);
          Check(back.ok() && back->family == ecs->family && back->source_netmask == ecs->source_netmask,
                "client subnet does not round-trip");
        }
      }
    }
  }
  Message cut = first;
  cut.Truncate(512);
  cut.compress = true;
  const bool only_opt_left = cut.answer.empty() && cut.ns.empty() &&
                             (cut.extra.empty() || (cut.extra.size() == 1 && cut.extra[0].type == kTypeOPT));
  Check(cut.Len() <= 512 || only_opt_left, "truncated message does not fit");
  return 0;
}
