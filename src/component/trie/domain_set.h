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

#include "component/trie/domain_matcher.h"

namespace ombrix::trie {

class DomainSet final : public DomainMatcher {
 public:
  // From pattern texts in the form DomainTrie::Foreach reports them ("+.x", "*.x", "x");
  // nullptr when there are none. DomainTrie::NewDomainSet is the usual way in.
  static std::shared_ptr<const DomainSet> Build(std::vector<std::string> patterns);

  // Whether any stored pattern matches the name (case-insensitive; the name is not validated).
  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view name) const override { return Has(name); }

  // The encoding, for tests and size reports.
  const std::vector<uint64_t>& leaves() const { return leaves_; }
  const std::vector<uint64_t>& labelBitmap() const { return labelBitmap_; }
  std::string_view labels() const { return labels_; }
  std::size_t labelBitmapBits() const { return bitmapBits_; }
  // Heap bytes held by the set's arrays.
  std::size_t MemoryBytes() const;

  // Number of 1 bits of labelBitmap before position x.
  uint32_t rank1(std::size_t x) const;
  // Position of the i-th 1 bit of labelBitmap, counted from 0.
  std::size_t select1(std::size_t i) const;

 private:
  struct qElt {
    uint32_t s, e, col;
  };
  struct wildcardCursor {
    std::size_t bmIdx;  // bitmap position of the "*" label
    std::size_t index;  // where, in the reversed name, the label that "*" stands for begins
  };

  DomainSet() = default;
  void buildIndexes();

  template <class CharAt>
  bool match(std::size_t n, CharAt charAt) const;

  bool bit(const std::vector<uint64_t>& bm, std::size_t i) const { return (bm[i >> 6] >> (i & 63)) & 1; }
  uint32_t rank1Inline(std::size_t x) const;
  std::size_t select1Inline(std::size_t i) const;
  std::size_t listStart(std::size_t node) const { return node == 0 ? 0 : select1Inline(node - 1) + 1; }
  std::size_t childOf(std::size_t p) const { return (p + 1) - rank1Inline(p + 1); }

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> labelBitmap_;
  std::size_t bitmapBits_ = 0;
  std::string labels_;
  std::vector<uint32_t> ranks_;
  std::vector<uint32_t> selects_;
};

}  // namespace ombrix::trie
