/*
 * Encodes and decodes the EDNS0 client-subnet option and puts it into a message's OPT record. Pack
 * and Unpack accept only family 1 or 2 and prefix lengths within that family's bit width, and they
 * carry just the address octets the source prefix covers. SetEdns0Subnet packs through ToOption
 * before touching the message, so an invalid subnet changes nothing.
 */
#include "dnsmsg/edns0_subnet.h"

namespace ombrix::dnsmsg {

namespace {

// Address width in bits for family 1 (IPv4) or 2 (IPv6); 0 marks any other family as invalid.
size_t FamilyBits(uint16_t family) {
  return family == 1 ? 32 : family == 2 ? 128 : 0;
}

}  // namespace

Result<std::string> Edns0Subnet::Pack() const {
  const size_t bits = FamilyBits(family);
  if (bits == 0) return Error::New("dns: bad edns0 subnet family");
  if (source_netmask > bits || source_scope > bits) return Error::New("dns: bad edns0 subnet prefix length");
  // Octets covering the prefix, rounded up: /24 needs 3 octets, /20 also needs 3, and /0 needs
  // none.
  const size_t octets = (source_netmask + 7) / 8;
  std::string out;
  out.reserve(4 + octets);
  out.push_back(static_cast<char>(family >> 8));
  out.push_back(static_cast<char>(family));
  out.push_back(static_cast<char>(source_netmask));
  out.push_back(static_cast<char>(source_scope));
  out.append(reinterpret_cast<const char*>(address.data()), octets);
  // Zeroes the bits past the prefix in the last octet. For /20 the spare count is 3*8-20=4, so the
  // mask is 0xF0. When there are no octets, spare is 0 and back() is never reached.
  if (const size_t spare = octets * 8 - source_netmask; spare > 0) {
    out.back() = static_cast<char>(static_cast<uint8_t>(out.back()) & (0xFF << spare));
  }
  return out;
}

Result<Edns0Subnet> Edns0Subnet::Unpack(std::string_view data) {
  if (data.size() < 4) return Error::New("dns: bad edns0 subnet option");
  Edns0Subnet s;
  s.family = static_cast<uint16_t>(static_cast<uint8_t>(data[0]) << 8 | static_cast<uint8_t>(data[1]));
  s.source_netmask = static_cast<uint8_t>(data[2]);
  s.source_scope = static_cast<uint8_t>(data[3]);
  const size_t bits = FamilyBits(s.family);
  if (bits == 0) return Error::New("dns: bad edns0 subnet family");
  if (s.source_netmask > bits || s.source_scope > bits)
    return Error::New("dns: bad edns0 subnet prefix length");
  const std::string_view addr = data.substr(4);
  // The address length must equal exactly the octets the source prefix needs; the remaining bytes
  // of `address` stay zero.
  if (addr.size() != (s.source_netmask + 7u) / 8) return Error::New("dns: bad edns0 subnet address length");
  std::copy(addr.begin(), addr.end(), s.address.begin());
  return s;
}

Result<rdata::EdnsOption> Edns0Subnet::ToOption() const {
  auto data = Pack();
  if (!data.ok()) return data.error();
  return rdata::EdnsOption{kEdns0Subnet, std::move(*data)};
}

bool SetEdns0Subnet(Message& m, const Edns0Subnet& subnet, bool override) {
  auto option = subnet.ToOption();
  if (!option.ok()) return false;
  // Finds the first OPT record and, inside it, the first client-subnet option, so that this option
  // is replaced rather than duplicated.
  RR* opt = m.IsEdns0();
  rdata::EdnsOption* existing = nullptr;
  if (opt != nullptr) {
    if (auto* o = std::get_if<rdata::OPT>(&opt->data)) {
      for (auto& e : o->options) {
        if (e.code == kEdns0Subnet) {
          existing = &e;
          break;
        }
      }
    } else {
      opt->data = rdata::OPT{};  // an OPT record always carries options
    }
  }
  // The refusal happens before any OPT record is appended, so declining leaves the record list
  // unchanged.
  if (existing != nullptr && !override) return false;
  if (opt == nullptr) {
    // A new OPT record gets payload size 0 and no DO bit; pushing it may reallocate `extra`, so
    // `opt` is taken from back() afterwards.
    m.extra.push_back(NewOpt(0, false));
    opt = &m.extra.back();
  }
  if (existing != nullptr) {
    *existing = std::move(*option);
  } else {
    std::get<rdata::OPT>(opt->data).options.push_back(std::move(*option));
  }
  return true;
}

}  // namespace ombrix::dnsmsg
