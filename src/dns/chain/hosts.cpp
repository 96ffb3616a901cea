/*
 * Builds the hosts table and answers questions from it. Hosts::New fills a domain trie for forward
 * lookups and an address-to-name map for PTR, then optimizes the trie. HostsAnswer turns a lookup
 * into a reply and parses reverse names through ReverseNameToAddr. HostsCover runs the same
 * lookups without building a reply, so that the packed path knows when to step aside.
 */
#include "dns/chain/hosts.h"

#include <array>
#include <charconv>

#include "common/strings.h"
#include "dns/reply_rules.h"
#include "dnsmsg/util.h"

namespace ombrix::dns {

Result<std::shared_ptr<const Hosts>> Hosts::New(const std::vector<Entry>& entries) {
  auto h = std::make_shared<Hosts>();
  for (const auto& e : entries) {
    // A pattern the trie rejects aborts the whole build, and the error is returned instead of a
    // table.
    if (Error err = h->trie_.Insert(e.pattern, e.addrs)) return err;
    std::string_view host = e.pattern;
    // Wildcard patterns get no reverse entry. "+." patterns are cut to their base name, and text
    // that is not a valid name gets no reverse entry either.
    if (host.starts_with("*")) continue;
    if (host.starts_with("+.")) host.remove_prefix(2);
    auto name = dnsmsg::Name::FromText(host);
    if (!name) continue;
    // try_emplace keeps the first name mapped to an address, so later entries that share the
    // address do not replace it.
    for (const auto& ip : e.addrs) h->names_.try_emplace(ip, *name);
  }
  h->trie_.Optimize();
  return std::shared_ptr<const Hosts>(std::move(h));
}

const std::vector<netip::IpAddr>* Hosts::Lookup(std::string_view name) const {
  const auto* node = trie_.Search(name);
  return node ? &node->data : nullptr;
}

const dnsmsg::Name* Hosts::NameOf(const netip::IpAddr& ip) const {
  auto it = names_.find(ip);
  return it == names_.end() ? nullptr : &it->second;
}

namespace {

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFoldAscii(s.substr(s.size() - suffix.size()), suffix);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

netip::IpAddr ReverseNameToAddr(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (EndsWithFold(name, ".in-addr.arpa")) {
    // 13 is the length of ".in-addr.arpa"; the first label read goes into bytes[3].
    name.remove_suffix(13);
    std::array<uint8_t, 4> bytes{};
    for (int i = 3; i >= 0; --i) {
      const size_t dot = name.find('.');
      const std::string_view label = name.substr(0, dot);
      unsigned v = 0;
      auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), v);
      // This rejects non-digits, empty labels, values over 255 and leading zeros such as "01".
      if (ec != std::errc() || end != label.data() + label.size() || label.empty() || v > 255 ||
          (label.size() > 1 && label[0] == '0')) {
        return {};
      }
      bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
      // The fourth label must end the name and the first three must not.
      if ((dot == std::string_view::npos) != (i == 0)) return {};
      if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
    }
    return netip::IpAddr::V4(bytes);
  }
  if (EndsWithFold(name, ".ip6.arpa")) {
    // 9 is the length of ".ip6.arpa"; the 63 characters left must be 32 digits and 31 dots.
    name.remove_suffix(9);
    // 32 nibbles, least significant first, each one label.
    if (name.size() != 63) return {};
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < 32; ++i) {
      const int d = HexDigit(name[2 * i]);
      if (d < 0 || (i < 31 && name[2 * i + 1] != '.')) return {};
      const size_t nibble = 31 - i;
      // Even nibble indices are high halves: the first label (i=0, nibble 31) lands in the low
      // half of bytes[15].
      bytes[nibble / 2] |= static_cast<uint8_t>(nibble % 2 == 0 ? d << 4 : d);
    }
    return netip::IpAddr::V6(bytes);
  }
  return {};
}

std::shared_ptr<dnsmsg::Message> HostsAnswer(const Hosts& hosts, const dnsmsg::Message& request, bool ipv6,
                                             uint32_t ttl) {
  // Only the first question is looked at. A request without one, or of a class other than INET,
  // passes on.
  if (request.question.empty()) return nullptr;
  const dnsmsg::Question& q = request.question.front();
  if (q.qclass != dnsmsg::kClassINET) return nullptr;
  if (q.qtype == dnsmsg::kTypePTR) {
    const netip::IpAddr ip = ReverseNameToAddr(q.name.ToDomain());
    // A PTR question is answered only when its address has a configured name; other reverse names
    // pass to the next stage.
    const dnsmsg::Name* name = ip.IsValid() ? hosts.NameOf(ip) : nullptr;
    if (!name) return nullptr;
    dnsmsg::RR rr;
    rr.name = q.name;
    rr.type = dnsmsg::kTypePTR;
    rr.ttl = ttl;
    rr.data = dnsmsg::rdata::NameRD{*name};
    return LocalAnswer(request, {std::move(rr)});
  }
  const bool any = q.qtype == dnsmsg::kTypeANY;
  if (q.qtype != dnsmsg::kTypeA && q.qtype != dnsmsg::kTypeAAAA && !any) return nullptr;
  const auto* addrs = hosts.Lookup(q.name.ToDomain());
  if (!addrs) return nullptr;
  std::vector<dnsmsg::RR> answer;
  for (const auto& ip : *addrs) {
    dnsmsg::RR rr;
    rr.name = q.name;
    rr.ttl = ttl;
    // ANY collects both families, and AAAA records also need ipv6 on.
    if (ip.Is4() && (any || q.qtype == dnsmsg::kTypeA)) {
      rr.type = dnsmsg::kTypeA;
      rr.data = dnsmsg::rdata::A{ip.As4()};
    } else if (ip.Is6() && ipv6 && (any || q.qtype == dnsmsg::kTypeAAAA)) {
      rr.type = dnsmsg::kTypeAAAA;
      rr.data = dnsmsg::rdata::AAAA{ip.As16()};
    } else {
      continue;
    }
    answer.push_back(std::move(rr));
  }
  // A name configured with only an IPv6 address and asked for A gets NODATA with a SOA of the same
  // TTL rather than passing on.
  if (answer.empty()) return LocalAnswer(request, {}, {NegativeSoa(q.name, ttl)});
  return LocalAnswer(request, std::move(answer));
}

bool HostsCover(const Hosts& hosts, std::string_view name_wire, uint16_t qtype) {
  // The decision uses only the name and the type, with the same lookups as HostsAnswer and no
  // message built.
  if (qtype == dnsmsg::kTypePTR) {
    const netip::IpAddr ip = ReverseNameToAddr(dnsmsg::WireToDomain(name_wire));
    return ip.IsValid() && hosts.NameOf(ip) != nullptr;
  }
  if (qtype != dnsmsg::kTypeA && qtype != dnsmsg::kTypeAAAA && qtype != dnsmsg::kTypeANY) return false;
  return hosts.Lookup(dnsmsg::WireToDomain(name_wire)) != nullptr;
}

}  // namespace ombrix::dns
