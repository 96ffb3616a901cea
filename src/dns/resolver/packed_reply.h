// A cached reply kept ready to send: packed once when it is stored, as the chain would pack it for
// its own question, with the place of every TTL, so that a hit only copies the bytes and counts
// the TTLs down (the chain then puts in the requester's ID and header flags, dns/reply_rules.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "dnsmsg/message.h"

namespace ombrix::dns {

struct PackedReply {
  // The reply with ID 0, its own header flags, no OPT record; empty when it cannot be packed.
  std::string wire;
  struct Slot {
    uint16_t at;      // offset of the TTL in `wire`
    uint8_t section;  // 0 answer, 1 authority, 2 additional
    uint32_t ttl;     // as stored
  };
  std::vector<Slot> ttls;
  std::array<uint32_t, 3> min_ttl{};  // per section, over the stored TTLs
};

// Packs `msg` without its OPT records as the reply to a request whose question is `q`.
PackedReply PackCachedReply(const dnsmsg::Message& msg, const dnsmsg::Question& q);

// Writes the stored reply with every TTL counted down to `remaining` seconds the way the resolver
// does it for a fresh hit; the header stays as stored. False when the entry has no packed form.
bool WritePackedHit(const PackedReply& packed, uint32_t remaining, std::string& out);

// What the reply cache holds per question: the reply in its packed form only (a decoded message
// takes several times the memory, and a hostile one with compressed names some thirty times).
struct CachedReply {
  PackedReply packed;
  // The lifetime it was stored with, in seconds.
  uint32_t lifetime = 0;
  // Set by the first hit late in its lifetime, which refreshes it before it expires.
  mutable std::atomic<bool> prefetched{false};

  // What the entry holds in memory, as the cache counts it against its byte capacity.
  size_t Bytes() const;
  // The stored reply decoded again: its header flags, the question it was stored for, ID 0.
  Result<dnsmsg::Message> Decode() const;
};

}  // namespace ombrix::dns
