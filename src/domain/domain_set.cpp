#include "domain/domain_set.h"

#include <algorithm>
#include <array>
#include <bit>

#include "domain/unicode.h"

namespace ombrix::domain {

namespace {

// kSelectInByte[b][r]: position of the r-th set bit of byte b.
constexpr auto kSelectInByte = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int r = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (b & (1 << bit)) t[b][r++] = static_cast<uint8_t>(bit);
    }
  }
  return t;
}();

// Broadword helpers: a build without a popcount instruction (no -mpopcnt) would otherwise call
// a library routine on every step of a query.
constexpr uint64_t kL8 = 0x0101010101010101ULL;
constexpr uint64_t kH8 = 0x8080808080808080ULL;

// The number of set bits of each byte of x, in that byte.
inline uint64_t ByteCounts(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  return (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
}

inline unsigned Popcount64(uint64_t x) {
  return static_cast<unsigned>((ByteCounts(x) * kL8) >> 56);
}

// Position of the r-th (from 0) set bit of x; x has more than r set bits.
inline unsigned Select64(uint64_t x, unsigned r) {
  // Byte i of `prefix` counts the set bits of bytes 0..i; the answer lies in the first byte
  // whose count exceeds r, and the number of bytes whose count does not is that byte's index.
  const uint64_t prefix = ByteCounts(x) * kL8;
  const uint64_t not_past = ((r * kL8) | kH8) - prefix;
  const unsigned byte = static_cast<unsigned>((((not_past & kH8) >> 7) * kL8) >> 56);
  const unsigned before = byte == 0 ? 0 : static_cast<unsigned>((prefix >> (8 * (byte - 1))) & 0xFF);
  return 8 * byte + kSelectInByte[(x >> (8 * byte)) & 0xFF][r - before];
}

void SetBit(std::vector<uint64_t>& bm, std::size_t i) {
  if (bm.size() <= (i >> 6)) bm.resize((i >> 6) + 1, 0);
  bm[i >> 6] |= uint64_t{1} << (i & 63);
}

// A stack whose first two entries live inline: most names meet at most two "*" labels.
template <class T>
class SmallStack {
 public:
  bool empty() const { return size_ == 0; }
  void Push(const T& v) {
    if (size_ < inline_.size()) {
      inline_[size_] = v;
    } else {
      spill_.push_back(v);
    }
    ++size_;
  }
  T Pop() {
    --size_;
    if (size_ < inline_.size()) return inline_[size_];
    T v = spill_.back();
    spill_.pop_back();
    return v;
  }

 private:
  std::array<T, 2> inline_{};
  std::size_t size_ = 0;
  std::vector<T> spill_;
};

}  // namespace

// The query runs rank1 and select1 once per character; kept inline on that path.
[[gnu::always_inline]] inline uint32_t DomainSet::Rank1Inline(std::size_t x) const {
  const std::size_t w = x >> 6;
  const unsigned r = x & 63;
  if (r == 0) return ranks_[w];
  return ranks_[w] + Popcount64(label_bitmap_[w] & ((uint64_t{1} << r) - 1));
}

[[gnu::always_inline]] inline std::size_t DomainSet::Select1Inline(std::size_t i) const {
  // Start from the sampled position of every 32nd one; a node has at most 256 labels, so the
  // word holding the answer is a bounded number of words further on (usually the same word).
  std::size_t w = selects_[i / 32] >> 6;
  while (ranks_[w + 1] <= i) ++w;
  return w * 64 + Select64(label_bitmap_[w], static_cast<unsigned>(i - ranks_[w]));
}

std::shared_ptr<const DomainSet> DomainSet::Build(std::vector<std::string> patterns) {
  std::vector<std::string> keys;
  keys.reserve(patterns.size());
  for (const std::string& p : patterns) keys.push_back(domain::ToLowerReversed(p));
  patterns.clear();
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return nullptr;

  std::shared_ptr<DomainSet> set(new DomainSet());
  std::vector<QElt> queue;
  queue.push_back({0, static_cast<uint32_t>(keys.size()), 0});
  std::size_t pos = 0;  // next bit of labelBitmap
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto [s, e, col] = queue[i];
    if (s < e && keys[s].size() == col) {
      SetBit(set->leaves_, i);
      ++s;
    }
    for (uint32_t j = s; j < e;) {
      const char c = keys[j][col];
      uint32_t k = j + 1;
      while (k < e && keys[k][col] == c) ++k;
      queue.push_back({j, k, col + 1});
      set->labels_.push_back(c);
      ++pos;  // a 0 bit per label
      j = k;
    }
    SetBit(set->label_bitmap_, pos++);
  }
  set->bitmap_bits_ = pos;
  set->leaves_.resize((queue.size() + 63) / 64, 0);
  set->label_bitmap_.resize((pos + 63) / 64, 0);
  set->leaves_.shrink_to_fit();
  set->label_bitmap_.shrink_to_fit();
  set->labels_.shrink_to_fit();
  set->BuildIndexes();
  return set;
}

void DomainSet::BuildIndexes() {
  ranks_.assign(label_bitmap_.size() + 1, 0);
  uint32_t ones = 0;
  for (std::size_t w = 0; w < label_bitmap_.size(); ++w) {
    ranks_[w] = ones;
    uint64_t word = label_bitmap_[w];
    while (word) {
      if (ones % 32 == 0) selects_.push_back(static_cast<uint32_t>(w * 64 + std::countr_zero(word)));
      ++ones;
      word &= word - 1;
    }
  }
  ranks_.back() = ones;
  selects_.shrink_to_fit();
}

uint32_t DomainSet::Rank1(std::size_t x) const {
  return Rank1Inline(x);
}

std::size_t DomainSet::Select1(std::size_t i) const {
  return Select1Inline(i);
}

std::size_t DomainSet::MemoryBytes() const {
  return sizeof(*this) + leaves_.capacity() * sizeof(uint64_t) + label_bitmap_.capacity() * sizeof(uint64_t) +
         (labels_.capacity() > 15 ? labels_.capacity() + 1 : 0) + ranks_.capacity() * sizeof(uint32_t) +
         selects_.capacity() * sizeof(uint32_t);
}

template <class CharAt>
bool DomainSet::Match(std::size_t n, CharAt char_at) const {
  std::size_t i = 0, node = 0, p = 0;
  SmallStack<WildcardCursor> cursors;
  while (true) {
    bool stuck = false;
    while (i < n && !stuck) {
      const char c = char_at(i);
      if (static_cast<unsigned char>(c) < '*') [[unlikely]] {
        // Such a byte sorts before the wildcards: its own label comes first in the node's list,
        // yet "*" and "+" must still get their turn, so the whole list up to them is read.
        std::size_t hit = 0;
        bool found = false;
        for (std::size_t q = p; !Bit(label_bitmap_, q); ++q) {
          const char label = labels_[q - node];
          if (label == '+') return true;
          if (label == '*') {
            cursors.Push({q, i});
          } else if (label == c) {
            hit = q;
            found = true;
          }
          if (static_cast<unsigned char>(label) > '+') break;
        }
        if (!found) {
          stuck = true;
          break;
        }
        node = hit + 1 - node;
        p = ListStart(node);
        ++i;
        continue;
      }
      for (;; ++p) {
        if (Bit(label_bitmap_, p)) {
          stuck = true;
          break;
        }
        const char label = labels_[p - node];
        if (label == '+') return true;
        if (label == '*') {
          cursors.Push({p, i});
          continue;
        }
        if (label == c) {
          // Inside node k's list k ones precede p, so the child's number needs no rank.
          node = p + 1 - node;
          p = ListStart(node);
          ++i;
          break;
        }
        // Labels ascend and "*", "+" come first: past the character nothing can match.
        if (static_cast<unsigned char>(label) > static_cast<unsigned char>(c)) {
          stuck = true;
          break;
        }
      }
    }
    if (!stuck && Bit(leaves_, node)) return true;

    // Backtrack: the most recent "*" takes the whole label starting at its index.
    bool resumed = false;
    while (!resumed) {
      if (cursors.empty()) return false;
      const WildcardCursor cur = cursors.Pop();
      std::size_t j = cur.index;
      while (j < n && char_at(j) != '.') ++j;
      const std::size_t child = ChildOf(cur.bm_idx);
      if (j == n) {
        if (Bit(leaves_, child)) return true;
        continue;
      }
      for (std::size_t q = ListStart(child); !Bit(label_bitmap_, q); ++q) {
        const char label = labels_[q - child];
        if (label == '.') {
          node = child;
          p = q;
          i = j;
          resumed = true;
          break;
        }
        if (static_cast<unsigned char>(label) > '.') break;
      }
    }
  }
}

bool DomainSet::Has(std::string_view name) const {
  if (domain::IsAscii(name)) {
    const std::size_t n = name.size();
    return Match(n, [name, n](std::size_t i) {
      const char c = name[n - 1 - i];
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    });
  }
  const std::string reversed = domain::ToLowerReversed(name);
  return Match(reversed.size(), [&reversed](std::size_t i) { return reversed[i]; });
}

}  // namespace ombrix::domain
