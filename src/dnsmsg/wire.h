// Internal: the writer that packs names with compression, shared by Pack, Len and Truncate.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "dnsmsg/message.h"

namespace ombrix::dnsmsg::detail {

class Packer {
 public:
  // Writes into `out` from its current end; offsets of compression pointers count from there.
  Packer(std::string& out, bool compress) : out_(out), base_(out.size()), compress_(compress) {}

  Error Header(const Message& m, size_t qd, size_t an, size_t ns, size_t ar);
  Error Question(const dnsmsg::Question& q);
  Error Record(const RR& rr);

  // Where the message stands, so that a record that does not fit can be taken back.
  struct Mark {
    size_t size;
    size_t entries;
  };
  Mark Save() const { return {out_.size(), entries_.size()}; }
  void Restore(Mark m) {
    out_.resize(m.size);
    entries_.resize(m.entries);
  }
  size_t Written() const { return out_.size() - base_; }

 private:
  // A name suffix already written: the original wire bytes and where they sit in the output.
  struct Entry {
    uint32_t hash;
    uint16_t len;
    uint16_t offset;
    const char* data;
  };

  Error WriteName(const Name& n, bool compressible);
  void U16(uint16_t v) {
    out_.push_back(static_cast<char>(v >> 8));
    out_.push_back(static_cast<char>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }

  std::string& out_;
  size_t base_;
  bool compress_;
  std::vector<Entry> entries_;
};

}  // namespace ombrix::dnsmsg::detail
