#include "dns/resolver/packed_reply.h"

#include <algorithm>

namespace ombrix::dns {

namespace {

uint16_t U16At(const std::string& w, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(w[i]) << 8 | static_cast<uint8_t>(w[i + 1]));
}

uint32_t U32At(const std::string& w, size_t i) {
  return static_cast<uint32_t>(U16At(w, i)) << 16 | U16At(w, i + 2);
}

void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Steps over a name written by our own packer: labels, then the root or one pointer.
bool SkipName(const std::string& w, size_t& pos) {
  for (;;) {
    if (pos >= w.size()) return false;
    const auto c = static_cast<uint8_t>(w[pos]);
    if (c == 0) {
      ++pos;
      return true;
    }
    if ((c & 0xC0) == 0xC0) {
      pos += 2;
      return pos <= w.size();
    }
    pos += 1 + c;
  }
}

// Finds the TTL of every record; false when the bytes are not what the packer writes.
bool FindTtls(PackedReply& p) {
  const std::string& w = p.wire;
  if (w.size() < dnsmsg::kHeaderLen || w.size() > 0xFFFF) return false;
  const uint16_t qd = U16At(w, 4);
  const std::array<uint16_t, 3> counts{U16At(w, 6), U16At(w, 8), U16At(w, 10)};
  size_t pos = dnsmsg::kHeaderLen;
  for (uint16_t i = 0; i < qd; ++i) {
    if (!SkipName(w, pos)) return false;
    pos += 4;
  }
  for (uint8_t s = 0; s < 3; ++s) {
    bool first = true;
    for (uint16_t i = 0; i < counts[s]; ++i) {
      if (!SkipName(w, pos) || pos + 10 > w.size()) return false;
      const uint32_t ttl = U32At(w, pos + 4);
      p.ttls.push_back({static_cast<uint16_t>(pos + 4), s, ttl});
      p.min_ttl[s] = first ? ttl : std::min(p.min_ttl[s], ttl);
      first = false;
      pos += 10 + U16At(w, pos + 8);
    }
  }
  return pos == w.size();
}

}  // namespace

PackedReply PackCachedReply(const dnsmsg::Message& msg, const dnsmsg::Question& q) {
  dnsmsg::Message m = msg;
  m.id = 0;
  m.question.assign(1, q);
  std::erase_if(m.extra, [](const dnsmsg::RR& rr) { return rr.type == dnsmsg::kTypeOPT; });
  m.compress = true;
  PackedReply p;
  if (m.Pack(p.wire) || !FindTtls(p)) return PackedReply{};
  // Kept for the entry's lifetime: no spare room.
  p.wire.shrink_to_fit();
  p.ttls.shrink_to_fit();
  return p;
}

bool WritePackedHit(const PackedReply& packed, uint32_t remaining, std::string& out) {
  if (packed.wire.empty()) return false;
  out.assign(packed.wire);
  // The resolver's countdown: each section keeps the gaps between its TTLs and ends its shortest
  // one at `remaining`; a TTL never grows and never reaches 0.
  std::array<uint32_t, 3> delta{};
  for (size_t s = 0; s < 3; ++s) delta[s] = packed.min_ttl[s] - remaining;
  for (const auto& slot : packed.ttls) {
    uint32_t ttl = slot.ttl - delta[slot.section];
    if (ttl == 0) {
      ttl = 1;
    } else if (ttl > slot.ttl) {
      ttl = slot.ttl;
    }
    PutU32(out.data() + slot.at, ttl);
  }
  return true;
}

size_t CachedReply::Bytes() const {
  // The entry and its shared_ptr control block are one allocation.
  return sizeof(CachedReply) + 2 * sizeof(void*) + packed.wire.capacity() +
         packed.ttls.capacity() * sizeof(PackedReply::Slot);
}

Result<dnsmsg::Message> CachedReply::Decode() const {
  dnsmsg::Message m;
  if (Error err = dnsmsg::Message::Unpack(packed.wire, m)) return err;
  return m;
}

}  // namespace ombrix::dns
