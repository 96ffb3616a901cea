// Internal: the writer that packs names with compression, shared by Pack, Len and Truncate.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "dnsmsg/message.h"

namespace ombrix::dnsmsg::detail {

class Packer {
 public:
  // Writes into `out` from its current end; offsets of compression pointers count from there.
  // The string is grown ahead of the writes; Finish() cuts it to what was written.
  Packer(std::string& out, bool compress)
      : out_(out), base_(out.size()), pos_(out.size()), compress_(compress) {}

  Error Header(const Message& m, size_t qd, size_t an, size_t ns, size_t ar);
  Error Question(const dnsmsg::Question& q);
  Error Record(const RR& rr);
  void Finish() { out_.resize(pos_); }

  // Where the message stands, so that a record that does not fit can be taken back.
  struct Mark {
    size_t pos;
    size_t entries;
  };
  Mark Save() const { return {pos_, entries_.size()}; }
  void Restore(Mark m) {
    pos_ = m.pos;
    entries_.Resize(m.entries);
  }
  size_t Written() const { return pos_ - base_; }

 private:
  // A name suffix already written: the original wire bytes and where they sit in the output.
  struct Entry {
    uint32_t hash;
    uint16_t len;
    uint16_t offset;
    const char* data;
  };

  Error WriteName(const Name& n, bool compressible);
  void Ensure(size_t n) {
    if (pos_ + n > out_.size()) [[unlikely]]
      Grow(n);
  }
  [[gnu::noinline]] void Grow(size_t n) { out_.resize(std::max(out_.size() * 2, pos_ + n + 256)); }
  void Put(const void* p, size_t n) {
    Ensure(n);
    std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
  }
  void U8(uint8_t v) {
    Ensure(1);
    out_[pos_++] = static_cast<char>(v);
  }
  void U16(uint16_t v) {
    Ensure(2);
    out_[pos_] = static_cast<char>(v >> 8);
    out_[pos_ + 1] = static_cast<char>(v);
    pos_ += 2;
  }
  void U32(uint32_t v) {
    Ensure(4);
    out_[pos_] = static_cast<char>(v >> 24);
    out_[pos_ + 1] = static_cast<char>(v >> 16);
    out_[pos_ + 2] = static_cast<char>(v >> 8);
    out_[pos_ + 3] = static_cast<char>(v);
    pos_ += 4;
  }

  std::string& out_;
  size_t base_;
  size_t pos_;
  bool compress_;
  // Most messages have a few dozen suffixes: those stay inline, without an allocation.
  class Entries {
   public:
    size_t size() const { return n_; }
    const Entry& operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
    void PushBack(const Entry& e) {
      if (n_ < kInline) {
        inline_[n_] = e;
      } else {
        more_.push_back(e);
      }
      ++n_;
    }
    void Resize(size_t n) {
      n_ = n;
      if (n_ > kInline) {
        more_.resize(n_ - kInline);
      } else {
        more_.clear();
      }
    }

   private:
    static constexpr size_t kInline = 48;
    std::array<Entry, kInline> inline_;
    std::vector<Entry> more_;
    size_t n_ = 0;
  };

  Entries entries_;
};

}  // namespace ombrix::dnsmsg::detail
