// Pack and unpack of whole messages, reply construction and truncation.
#include "dnsmsg/message.h"

#include <algorithm>
#include <cstring>

#include "dnsmsg/wire.h"

namespace ombrix::dnsmsg {

namespace {

// Upper bound on an uncompressed name in wire form, including its closing zero byte.
constexpr size_t kMaxName = 255;
// Pointers may only go backwards, so a chain ends by itself; this bounds the work on hostile input.
constexpr int kMaxPointers = 64;
// The smallest wire record: a 1-byte root name plus type, class, TTL and rdlength (2+2+4+2).
constexpr size_t kMinRRLen = 11;

// Every decode and pack failure is reported as a plain text error.
Error Fault(const char* text) {
  return Error::New(text);
}

// Record types whose RDATA names may be written compressed. Names in other types, such as SRV,
// SVCB and DNAME targets, always go out whole.
bool Compressible(uint16_t type) {
  return type == kTypeNS || type == kTypeCNAME || type == kTypePTR || type == kTypeMX || type == kTypeSOA;
}

// Hashes one label into a suffix hash: its length, first and last byte are enough, since hits are
// compared whole.
uint32_t Mix(uint32_t h, const char* label) {
  // `label` points at the length byte, so label[1] is the first character and label[len] the last.
  // For "\3com" that is 3, 'c' and 'm'.
  const auto len = static_cast<uint8_t>(label[0]);
  const uint32_t v = len | static_cast<uint32_t>(static_cast<uint8_t>(label[1])) << 8 |
                     static_cast<uint32_t>(static_cast<uint8_t>(label[len])) << 16;
  h = (h ^ v) * 0x9E3779B1u;
  return h ^ (h >> 15);
}

// Cursor over one wire message. It also keeps a running total of the memory the decoded message
// will need, so hostile counts and lengths fail before they allocate.
class Reader {
 public:
  explicit Reader(std::string_view wire)
      : p_(reinterpret_cast<const uint8_t*>(wire.data())), n_(wire.size()) {}

  size_t Off() const { return off_; }
  size_t size() const { return n_; }
  void Seek(size_t off) { off_ = off; }

  // Counts memory that the decoded message will hold against kMaxDecodedSize.
  Error Charge(size_t bytes) {
    decoded_ += bytes;
    if (decoded_ > kMaxDecodedSize) return Fault("dns: message too large when decoded");
    return {};
  }
  // Room left under kMaxDecodedSize, never negative; ReadSection uses it to cap reserve().
  size_t Left() const { return kMaxDecodedSize - std::min(decoded_, kMaxDecodedSize); }

  Error U8(uint8_t& v) {
    if (off_ + 1 > n_) return Fault("dns: overflow unpacking uint8");
    v = p_[off_++];
    return {};
  }
  Error U16(uint16_t& v) {
    if (off_ + 2 > n_) return Fault("dns: overflow unpacking uint16");
    v = static_cast<uint16_t>(p_[off_] << 8 | p_[off_ + 1]);
    off_ += 2;
    return {};
  }
  Error U32(uint32_t& v) {
    if (off_ + 4 > n_) return Fault("dns: overflow unpacking uint32");
    v = static_cast<uint32_t>(p_[off_]) << 24 | static_cast<uint32_t>(p_[off_ + 1]) << 16 |
        static_cast<uint32_t>(p_[off_ + 2]) << 8 | p_[off_ + 3];
    off_ += 4;
    return {};
  }
  Error Bytes(size_t len, std::string& out) {
    // Compared as len > remaining so that off_ + len cannot overflow.
    if (len > n_ - off_) return Fault("dns: overflow unpacking bytes");
    if (Error err = Charge(len)) return err;
    out.assign(reinterpret_cast<const char*>(p_ + off_), len);
    off_ += len;
    return {};
  }
  template <size_t N>
  void Copy(std::array<uint8_t, N>& out) {
    // No bounds check here; callers call it only after ReadRR has checked rdlength against the
    // input and the type has checked that rdlength matches N.
    std::memcpy(out.data(), p_ + off_, N);
    off_ += N;
  }

  // Reads a possibly compressed name into uncompressed wire form.
  Error ReadName(Name& name) {
    // Decoded on the stack, then stored in one exactly sized string.
    char wire[kMaxName];
    size_t len = 0;
    size_t pos = off_;
    // Start of the stretch now being read. A pointer must target an offset before it, so every
    // jump moves strictly backwards and a chain cannot loop.
    size_t segment = off_;  // every pointer must land before the stretch it was read from
    bool jumped = false;
    int pointers = 0;
    for (;;) {
      if (pos >= n_) return Fault("dns: overflow unpacking domain name");
      const uint8_t c = p_[pos];
      switch (c & 0xC0) {
        case 0x00: {
          if (c == 0) {
            wire[len++] = '\0';
            if (!jumped) off_ = pos + 1;
            if (Error err = Charge(len)) return err;
            name = Name::FromWire(std::string(wire, len));
            return {};
          }
          if (pos + 1 + c > n_) return Fault("dns: overflow unpacking domain name");
          // The extra 1 saves room for the closing zero. With 250 bytes decoded, a 4-byte label
          // needs 250+1+4+1=256, which is more than 255 and fails.
          if (len + 1 + c + 1 > kMaxName) return Fault("dns: domain name exceeds 255 octets");
          std::memcpy(wire + len, p_ + pos, 1 + c);
          len += 1 + c;
          pos += 1 + c;
          break;
        }
        case 0xC0: {
          if (pos + 2 > n_) return Fault("dns: overflow unpacking domain name");
          // A 14-bit offset from the two pointer bytes: 0xC0 0x0C points to offset 12, the first
          // name after the header.
          const size_t target = static_cast<size_t>(c & 0x3F) << 8 | p_[pos + 1];
          if (target >= segment) return Fault("dns: compression pointer does not point backwards");
          if (++pointers > kMaxPointers) return Fault("dns: too many compression pointers");
          if (!jumped) off_ = pos + 2;
          jumped = true;
          pos = segment = target;
          break;
        }
        default:
          // Label types 0x40 and 0x80 are not accepted.
          return Fault("dns: bad label type in domain name");
      }
    }
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t off_ = 0;
  size_t decoded_ = 0;
};

// Types that read names must end exactly at rdlength, because compression can make the name
// shorter than it looks.
Error RDataEnd(const Reader& r, size_t end) {
  if (r.Off() != end) return Fault("dns: bad rdata length");
  return {};
}

Error ReadRData(Reader& r, uint16_t type, size_t len, RData& data) {
  const size_t end = r.Off() + len;
  Error err;
  // Zero-length RDATA of any type except OPT is kept as empty Raw data, without the type's checks.
  if (len == 0 && type != kTypeOPT) {
    data = rdata::Raw{};  // empty RDATA, as in dynamic updates
    return {};
  }
  switch (type) {
    case kTypeA: {
      if (len != 4) return Fault("dns: bad rdata length for A");
      rdata::A a;
      r.Copy(a.addr);
      data = a;
      return {};
    }
    case kTypeAAAA: {
      if (len != 16) return Fault("dns: bad rdata length for AAAA");
      rdata::AAAA a;
      r.Copy(a.addr);
      data = a;
      return {};
    }
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR:
    case kTypeDNAME: {
      rdata::NameRD rd;
      if ((err = r.ReadName(rd.target))) return err;
      if ((err = RDataEnd(r, end))) return err;
      data = std::move(rd);
      return {};
    }
    case kTypeMX: {
      rdata::MX mx;
      if ((err = r.U16(mx.preference))) return err;
      if ((err = r.ReadName(mx.exchange))) return err;
      if ((err = RDataEnd(r, end))) return err;
      data = std::move(mx);
      return {};
    }
    case kTypeSOA: {
      rdata::SOA soa;
      if ((err = r.ReadName(soa.mname))) return err;
      if ((err = r.ReadName(soa.rname))) return err;
      // After the two names exactly five 32-bit fields must remain, so the unchecked reads below
      // stay within bounds.
      if (r.Off() + 20 != end) return Fault("dns: bad rdata length for SOA");
      (void)r.U32(soa.serial);
      (void)r.U32(soa.refresh);
      (void)r.U32(soa.retry);
      (void)r.U32(soa.expire);
      (void)r.U32(soa.minimum);
      data = std::move(soa);
      return {};
    }
    case kTypeSRV: {
      rdata::SRV srv;
      // Seven bytes are three 16-bit fields plus at least a 1-byte root name; the fixed fields are
      // then read unchecked.
      if (len < 7) return Fault("dns: bad rdata length for SRV");
      (void)r.U16(srv.priority);
      (void)r.U16(srv.weight);
      (void)r.U16(srv.port);
      if ((err = r.ReadName(srv.target))) return err;
      if ((err = RDataEnd(r, end))) return err;
      data = std::move(srv);
      return {};
    }
    case kTypeTXT: {
      rdata::TXT txt;
      while (r.Off() < end) {
        uint8_t n = 0;
        (void)r.U8(n);
        if (r.Off() + n > end) return Fault("dns: overflow unpacking txt");
        // Each string is also charged for its std::string object, so thousands of empty strings
        // still count against the size limit.
        if ((err = r.Charge(sizeof(std::string)))) return err;
        std::string s;
        if ((err = r.Bytes(n, s))) return err;
        txt.strings.push_back(std::move(s));
      }
      data = std::move(txt);
      return {};
    }
    case kTypeOPT: {
      rdata::OPT opt;
      while (r.Off() < end) {
        rdata::EdnsOption o;
        uint16_t n = 0;
        if (end - r.Off() < 4) return Fault("dns: overflow unpacking opt");
        (void)r.U16(o.code);
        (void)r.U16(n);
        if (r.Off() + n > end) return Fault("dns: overflow unpacking opt");
        if ((err = r.Charge(sizeof(rdata::EdnsOption)))) return err;
        if ((err = r.Bytes(n, o.data))) return err;
        opt.options.push_back(std::move(o));
      }
      data = std::move(opt);
      return {};
    }
    case kTypeSVCB:
    case kTypeHTTPS: {
      rdata::SVCB svcb;
      if ((err = r.U16(svcb.priority))) return err;
      if ((err = r.ReadName(svcb.target))) return err;
      // The priority and target may not run past rdlength before any parameter is read.
      if (r.Off() > end) return Fault("dns: bad rdata length for SVCB");
      while (r.Off() < end) {
        rdata::SvcParam p;
        uint16_t n = 0;
        if (end - r.Off() < 4) return Fault("dns: overflow unpacking svcb param");
        (void)r.U16(p.key);
        (void)r.U16(n);
        if (r.Off() + n > end) return Fault("dns: overflow unpacking svcb param");
        if ((err = r.Charge(sizeof(rdata::SvcParam)))) return err;
        if ((err = r.Bytes(n, p.value))) return err;
        svcb.params.push_back(std::move(p));
      }
      data = std::move(svcb);
      return {};
    }
    // Unknown types keep their RDATA bytes as they are, uninterpreted.
    default: {
      rdata::Raw raw;
      if ((err = r.Bytes(len, raw.data))) return err;
      data = std::move(raw);
      return {};
    }
  }
}

Error ReadRR(Reader& r, RR& rr) {
  Error err;
  if ((err = r.ReadName(rr.name))) return err;
  uint16_t rdlen = 0;
  if ((err = r.U16(rr.type))) return err;
  if ((err = r.U16(rr.rrclass))) return err;
  if ((err = r.U32(rr.ttl))) return err;
  if ((err = r.U16(rdlen))) return err;
  // rdlength must fit in what is left of the input; the RDATA readers rely on this bound.
  if (rdlen > r.size() - r.Off()) return Fault("dns: overflow unpacking rdata");
  return ReadRData(r, rr.type, rdlen, rr.data);
}

// Reads `count` records in order, charging each against the decoded size before reading it.
Error ReadSection(Reader& r, uint16_t count, std::vector<RR>& section) {
  // Counts come from outside: never reserve more than the bytes left could hold, nor more than
  // the decoded size may still grow.
  section.reserve(
      std::min({static_cast<size_t>(count), (r.size() - r.Off()) / kMinRRLen, r.Left() / sizeof(RR)}));
  for (uint16_t i = 0; i < count; ++i) {
    if (Error err = r.Charge(sizeof(RR))) return err;
    RR rr;
    if (Error err = ReadRR(r, rr)) return err;
    section.push_back(std::move(rr));
  }
  return {};
}

// Builds the 16-bit header flags word from the message fields; SetFlags is its inverse.
uint16_t PackFlags(const Message& m) {
  uint16_t f = 0;
  if (m.response) f |= kFlagQR;
  f |= static_cast<uint16_t>((m.opcode << kOpcodeShift) & kOpcodeMask);
  if (m.authoritative) f |= kFlagAA;
  if (m.truncated) f |= kFlagTC;
  if (m.recursion_desired) f |= kFlagRD;
  if (m.recursion_available) f |= kFlagRA;
  if (m.zero) f |= kFlagZ;
  if (m.authenticated_data) f |= kFlagAD;
  if (m.checking_disabled) f |= kFlagCD;
  f |= static_cast<uint16_t>(m.rcode & kRcodeMask);
  return f;
}

}  // namespace

namespace detail {

// Writes the 12-byte header. Counts over 65535 fail here, before anything is written.
Error Packer::Header(const Message& m, size_t qd, size_t an, size_t ns, size_t ar) {
  if (qd > 0xFFFF || an > 0xFFFF || ns > 0xFFFF || ar > 0xFFFF) return Fault("dns: too many records to pack");
  Ensure(512);
  U16(m.id);
  U16(PackFlags(m));
  U16(static_cast<uint16_t>(qd));
  U16(static_cast<uint16_t>(an));
  U16(static_cast<uint16_t>(ns));
  U16(static_cast<uint16_t>(ar));
  return {};
}

// Checks the name's wire form, then writes it and reuses the longest suffix already written when
// compression applies. A valid name has labels of at most 63 bytes and ends with a zero byte that
// is its last byte.
Error Packer::WriteName(const Name& n, bool compressible) {
  const std::string& w = n.Wire();
  // Label starts; a valid name has at most 127 labels.
  std::array<uint8_t, 128> starts;
  size_t labels = 0;
  size_t i = 0;
  for (;;) {
    if (i >= w.size() || i >= kMaxName) return Fault("dns: bad domain name");
    const auto len = static_cast<uint8_t>(w[i]);
    if (len == 0) break;
    if (len > 63 || labels == starts.size()) return Fault("dns: bad domain name");
    // Starts fit in uint8_t because the loop stops at offset 255.
    starts[labels++] = static_cast<uint8_t>(i);
    i += 1 + len;
  }
  if (i + 1 != w.size()) return Fault("dns: bad domain name");
  if (!compress_ || !compressible || labels == 0) {
    Put(w.data(), w.size());
    return {};
  }
  // Hashes of every suffix, from the shortest up, so each lookup compares hash and length first.
  std::array<uint32_t, 128> hashes;
  uint32_t h = 2166136261u;
  // Hashes run from the last label backwards, so hashes[k] covers the suffix from label k to the
  // end, and equal suffixes get equal hashes wherever they occur.
  for (size_t k = labels; k-- > 0;) {
    h = Mix(h, w.data() + starts[k]);
    hashes[k] = h;
  }
  size_t hit = labels;
  uint16_t target = 0;
  for (size_t k = 0; k < labels && hit == labels; ++k) {
    const size_t len = w.size() - starts[k];
    const char* p = w.data() + starts[k];
    for (size_t j = 0; j < entries_.size(); ++j) {
      const Entry& e = entries_[j];
      if (e.hash == hashes[k] && e.len == len && std::memcmp(e.data, p, len) == 0) {
        hit = k;
        target = e.offset;
        break;
      }
    }
  }
  // Records the suffixes before the hit as future targets. Each entry points into this name's wire
  // string, so the names must outlive the packing. Offsets of 0x4000 and above cannot fit a 14-bit
  // pointer and are not recorded.
  for (size_t k = 0; k < hit; ++k) {
    const size_t at = pos_ - base_ + starts[k];
    if (at < 0x4000) {
      entries_.PushBack(Entry{hashes[k], static_cast<uint16_t>(w.size() - starts[k]),
                              static_cast<uint16_t>(at), w.data() + starts[k]});
    }
  }
  // The labels before the hit go out in one piece.
  Put(w.data(), hit == labels ? w.size() - 1 : starts[hit]);
  // Without a hit, all labels were written except the closing zero, which is written here;
  // otherwise a pointer to the matching suffix replaces that suffix.
  if (hit == labels) {
    U8(0);
  } else {
    U16(static_cast<uint16_t>(0xC000 | target));
  }
  return {};
}

Error Packer::Question(const dnsmsg::Question& q) {
  if (Error err = WriteName(q.name, true)) return err;
  U16(q.qtype);
  U16(q.qclass);
  return {};
}

// Writes a record with a 0 rdlength placeholder, then patches the placeholder with the real size
// once the RDATA is written, since compressed names make that size unknown in advance.
Error Packer::Record(const RR& rr) {
  if (Error err = WriteName(rr.name, true)) return err;
  U16(rr.type);
  U16(rr.rrclass);
  U32(rr.ttl);
  const size_t len_at = pos_;
  U16(0);
  // The type decides compression for all names in this RDATA, as Compressible sets out.
  const bool comp = Compressible(rr.type);
  Error err = std::visit(
      [&](const auto& d) -> Error {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, rdata::Raw>) {
          Put(d.data.data(), d.data.size());
        } else if constexpr (std::is_same_v<T, rdata::A> || std::is_same_v<T, rdata::AAAA>) {
          Put(d.addr.data(), d.addr.size());
        } else if constexpr (std::is_same_v<T, rdata::NameRD>) {
          return WriteName(d.target, comp);
        } else if constexpr (std::is_same_v<T, rdata::MX>) {
          U16(d.preference);
          return WriteName(d.exchange, comp);
        } else if constexpr (std::is_same_v<T, rdata::TXT>) {
          for (const auto& s : d.strings) {
            if (s.size() > 255) return Fault("dns: txt string exceeds 255 octets");
            U8(static_cast<uint8_t>(s.size()));
            Put(s.data(), s.size());
          }
        } else if constexpr (std::is_same_v<T, rdata::SOA>) {
          if (Error e = WriteName(d.mname, comp)) return e;
          if (Error e = WriteName(d.rname, comp)) return e;
          U32(d.serial);
          U32(d.refresh);
          U32(d.retry);
          U32(d.expire);
          U32(d.minimum);
        } else if constexpr (std::is_same_v<T, rdata::SRV>) {
          U16(d.priority);
          U16(d.weight);
          U16(d.port);
          return WriteName(d.target, false);
        } else if constexpr (std::is_same_v<T, rdata::OPT>) {
          for (const auto& o : d.options) {
            if (o.data.size() > 0xFFFF) return Fault("dns: edns0 option too long");
            U16(o.code);
            U16(static_cast<uint16_t>(o.data.size()));
            Put(o.data.data(), o.data.size());
          }
        } else if constexpr (std::is_same_v<T, rdata::SVCB>) {
          U16(d.priority);
          if (Error e = WriteName(d.target, false)) return e;
          for (const auto& p : d.params) {
            if (p.value.size() > 0xFFFF) return Fault("dns: svcb param too long");
            U16(p.key);
            U16(static_cast<uint16_t>(p.value.size()));
            Put(p.value.data(), p.value.size());
          }
        }
        return {};
      },
      rr.data);
  if (err) return err;
  // The size of what was written after the placeholder: for an A record that is 4, stored
  // big-endian as 00 04.
  const size_t rdlen = pos_ - len_at - 2;
  if (rdlen > 0xFFFF) return Fault("dns: rdata exceeds 65535 octets");
  out_[len_at] = static_cast<char>(rdlen >> 8);
  out_[len_at + 1] = static_cast<char>(rdlen);
  return {};
}

}  // namespace detail

// The header is six big-endian 16-bit fields: id, flags and the four section counts. Input shorter
// than kHeaderLen has no header.
std::optional<Header> ParseHeader(std::string_view wire) {
  if (wire.size() < kHeaderLen) return std::nullopt;
  auto u16 = [&](size_t i) {
    return static_cast<uint16_t>(static_cast<uint8_t>(wire[i]) << 8 | static_cast<uint8_t>(wire[i + 1]));
  };
  return Header{u16(0), u16(2), u16(4), u16(6), u16(8), u16(10)};
}

// In OPT the class field holds the UDP payload size, and 0x8000 in the TTL sets the DO bit in the
// extended flags.
RR NewOpt(uint16_t udp_size, bool do_bit) {
  RR rr;
  rr.type = kTypeOPT;
  rr.rrclass = udp_size;
  rr.ttl = do_bit ? 0x8000u : 0;
  rr.data = rdata::OPT{};
  return rr;
}

// Appends the message to `out`. On any error, `out` is cut back to its length before the call, so
// a failure adds nothing.
Error Message::Pack(std::string& out) const {
  detail::Packer p(out, compress);
  const size_t start = out.size();
  Error err = p.Header(*this, question.size(), answer.size(), ns.size(), extra.size());
  for (size_t i = 0; !err && i < question.size(); ++i) err = p.Question(question[i]);
  for (const auto* section : {&answer, &ns, &extra}) {
    for (size_t i = 0; !err && i < section->size(); ++i) err = p.Record((*section)[i]);
  }
  p.Finish();
  if (err) out.resize(start);
  return err;
}

Result<std::string> Message::Pack() const {
  std::string out;
  if (Error err = Pack(out)) return err;
  return out;
}

// Clears the four sections first. On failure `out` can hold the header fields and the sections
// read so far, and a too-short input also sets id to 0.
Error Message::Unpack(std::string_view wire, Message& out) {
  out.question.clear();
  out.answer.clear();
  out.ns.clear();
  out.extra.clear();
  const auto h = ParseHeader(wire);
  if (!h) {
    out.id = 0;
    return Fault("dns: message shorter than its header");
  }
  out.id = h->id;
  out.SetFlags(h->flags);
  out.compress = false;

  Reader r(wire);
  r.Seek(kHeaderLen);
  // A question takes at least 5 bytes (root name, type, class), which bounds the reserve against
  // the count in the header.
  out.question.reserve(std::min<size_t>(h->qdcount, (wire.size() - kHeaderLen) / 5));
  for (uint16_t i = 0; i < h->qdcount; ++i) {
    if (Error err = r.Charge(sizeof(Question))) return err;
    Question q;
    Error err = r.ReadName(q.name);
    if (!err) err = r.U16(q.qtype);
    if (!err) err = r.U16(q.qclass);
    if (err) return err;
    out.question.push_back(std::move(q));
  }
  if (Error err = ReadSection(r, h->ancount, out.answer)) return err;
  if (Error err = ReadSection(r, h->nscount, out.ns)) return err;
  if (Error err = ReadSection(r, h->arcount, out.extra)) return err;
  return {};
}

uint16_t Message::Flags() const {
  return PackFlags(*this);
}

void Message::SetFlags(uint16_t f) {
  response = (f & kFlagQR) != 0;
  opcode = static_cast<uint8_t>((f & kOpcodeMask) >> kOpcodeShift);
  authoritative = (f & kFlagAA) != 0;
  truncated = (f & kFlagTC) != 0;
  recursion_desired = (f & kFlagRD) != 0;
  recursion_available = (f & kFlagRA) != 0;
  zero = (f & kFlagZ) != 0;
  authenticated_data = (f & kFlagAD) != 0;
  checking_disabled = (f & kFlagCD) != 0;
  rcode = f & kRcodeMask;
}

// Packs into a per-thread buffer to measure the size. Since a failed Pack leaves the buffer empty,
// an unpackable message reports length 0.
size_t Message::Len() const {
  thread_local std::string buf;
  buf.clear();
  (void)Pack(buf);
  return buf.size();
}

// Copies RD and CD only for standard queries, and keeps just the first question. Sections other
// than the question are left as they are.
Message& Message::SetReply(const Message& request) {
  id = request.id;
  response = true;
  opcode = request.opcode;
  if (opcode == kOpcodeQuery) {
    recursion_desired = request.recursion_desired;
    checking_disabled = request.checking_disabled;
  }
  rcode = kRcodeSuccess;
  question.clear();
  if (!request.question.empty()) question.push_back(request.question.front());
  return *this;
}

Message& Message::SetRcode(const Message& request, uint16_t code) {
  SetReply(request);
  rcode = code;
  return *this;
}

const RR* Message::IsEdns0() const {
  for (const auto& rr : extra) {
    if (rr.type == kTypeOPT) return &rr;
  }
  return nullptr;
}

RR* Message::IsEdns0() {
  for (auto& rr : extra) {
    if (rr.type == kTypeOPT) return &rr;
  }
  return nullptr;
}

// Cuts records off the end until the packed message fits `size`, which is first clamped to
// kMinMsgSize..65535. The first OPT record is always kept and moved to the end of extra. TC is set
// only when records were dropped.
void Message::Truncate(size_t size) {
  size = std::clamp<size_t>(size, kMinMsgSize, 0xFFFF);
  thread_local std::string buf;
  buf.clear();
  detail::Packer p(buf, true);
  // Counts do not change the length, so the header is written once with the current ones.
  if (p.Header(*this, question.size(), answer.size(), ns.size(), extra.size())) return;
  for (const auto& q : question) {
    if (p.Question(q)) return;
  }
  const auto after_questions = p.Save();
  bool whole = true;
  for (const auto* section : {&answer, &ns, &extra}) {
    for (const auto& rr : *section) {
      // The first pass only measures. If every record fits, or packing fails, the message is left
      // as it is.
      if (p.Record(rr) || p.Written() > size) {
        whole = false;
        break;
      }
    }
    if (!whole) break;
  }
  if (whole) return;

  std::optional<RR> opt;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it->type == kTypeOPT) {
      opt = std::move(*it);
      extra.erase(it);
      break;
    }
  }
  // The OPT record is put back at the end, so its size is held back from the budget: with size 512
  // and an 11-byte OPT with no options, records get 501.
  size_t budget = size;
  if (opt) {
    std::string opt_wire;
    detail::Packer op(opt_wire, false);
    if (!op.Record(*opt)) {
      op.Finish();
      budget = opt_wire.size() < size ? size - opt_wire.size() : 0;
    }
  }
  // Packing restarts after the questions so that the second pass measures the records without the
  // OPT.
  p.Restore(after_questions);
  size_t kept[3] = {0, 0, 0};
  bool full = false;
  std::vector<RR>* sections[3] = {&answer, &ns, &extra};
  // Records are kept in order, answers first. Once one does not fit, later records and later
  // sections are dropped, even smaller ones that would fit.
  for (int s = 0; s < 3 && !full; ++s) {
    for (const auto& rr : *sections[s]) {
      const auto mark = p.Save();
      if (p.Record(rr) || p.Written() > budget) {
        p.Restore(mark);
        full = true;
        break;
      }
      ++kept[s];
    }
  }
  bool dropped = false;
  for (int s = 0; s < 3; ++s) {
    if (kept[s] < sections[s]->size()) {
      dropped = true;
      sections[s]->resize(kept[s]);
    }
  }
  if (dropped) truncated = true;
  if (opt) extra.push_back(std::move(*opt));
}

}  // namespace ombrix::dnsmsg
