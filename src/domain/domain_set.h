// DomainSet: an immutable, compact set of domain patterns for the fake-IP filter. The patterns
// are reversed by characters and stored as a level-order (breadth-first) character trie in
// two bitmaps and a byte array, with constant-time rank and select over the label bitmap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/domain_matcher.h"

namespace ombrix::domain {

class DomainSet final : public DomainMatcher {
 public:
  // From pattern texts in the form DomainTrie::Foreach reports them ("+.x", "*.x", "x");
  // nullptr when there are none. DomainTrie::NewDomainSet is the usual way in.
  static std::shared_ptr<const DomainSet> Build(std::vector<std::string> patterns);

  // Whether any stored pattern matches the name (case-insensitive; the name is not validated).
  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view name) const override { return Has(name); }

  // The encoding, for tests and size reports.
  const std::vector<uint64_t>& Leaves() const { return leaves_; }
  const std::vector<uint64_t>& LabelBitmap() const { return label_bitmap_; }
  std::string_view Labels() const { return labels_; }
  std::size_t LabelBitmapBits() const { return bitmap_bits_; }
  // Heap bytes held by the set's arrays.
  std::size_t MemoryBytes() const;

  // Number of 1 bits of labelBitmap before position x.
  uint32_t Rank1(std::size_t x) const;
  // Position of the i-th 1 bit of labelBitmap, counted from 0.
  std::size_t Select1(std::size_t i) const;

 private:
  struct QElt {
    uint32_t s, e, col;
  };
  struct WildcardCursor {
    std::size_t bm_idx;  // bitmap position of the "*" label
    std::size_t index;   // where, in the reversed name, the label that "*" stands for begins
  };

  DomainSet() = default;
  void BuildIndexes();

  template <class CharAt>
  bool Match(std::size_t n, CharAt char_at) const;

  bool Bit(const std::vector<uint64_t>& bm, std::size_t i) const { return (bm[i >> 6] >> (i & 63)) & 1; }
  uint32_t Rank1Inline(std::size_t x) const;
  std::size_t Select1Inline(std::size_t i) const;
  std::size_t ListStart(std::size_t node) const { return node == 0 ? 0 : Select1Inline(node - 1) + 1; }
  std::size_t ChildOf(std::size_t p) const { return (p + 1) - Rank1Inline(p + 1); }

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> label_bitmap_;
  std::size_t bitmap_bits_ = 0;
  std::string labels_;
  std::vector<uint32_t> ranks_;
  std::vector<uint32_t> selects_;
};

}  // namespace ombrix::domain
