/*
 * Tests a double-ended queue kept in a ring whose capacity is a power of two. The first test
 * traces the exact capacity after each growth and shrink. The second runs 20000 random pushes and
 * pops against std::deque, so the ring wraps before it is resized. The last two check the errors
 * on empty access and the release of stored move-only and shared elements.
 */
#include "common/deque.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace ombrix::common {
namespace {

TEST(Deque, CapacityGrowsAndShrinksByPowersOfTwo) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0u);
  d.PushBack(0);
  // The first insertion takes capacity from 0 to 8.
  EXPECT_EQ(d.Cap(), 8u);
  for (int i = 1; i < 8; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 8u);  // full but not grown until the next insertion
  d.PushFront(-1);
  // Capacity doubles only when an insertion finds the ring full: the ninth element takes it from 8
  // to 16.
  EXPECT_EQ(d.Cap(), 16u);
  for (int i = 8; i < 16; ++i) d.PushBack(i);
  EXPECT_EQ(d.Len(), 17u);
  EXPECT_EQ(d.Cap(), 32u);

  // Removal: halved exactly when a quarter full, never below 8.
  struct Step {
    size_t len_after;
    size_t cap_after;
  };
  // Trace from 17 elements in 32 slots: at 16 and at 9 the capacity stays 32; at 8, a quarter of
  // 32, it halves to 16; at 4, a quarter of 16, it halves to 8; at 1 and 0 it stays at the floor
  // of 8.
  const Step steps[] = {{16, 32}, {9, 32}, {8, 16}, {5, 16}, {4, 8}, {1, 8}, {0, 8}};
  int expect_front = -1;
  for (const auto& s : steps) {
    while (d.Len() > s.len_after) {
      // An odd length pops the front and an even one pops the back, so both ends shrink. The
      // fronts come off in order -1, 0, 1, …, which checks that order survives each halving.
      if (d.Len() % 2) {
        EXPECT_EQ(d.PopFront(), expect_front++);
      } else {
        (void)d.PopBack();
      }
    }
    EXPECT_EQ(d.Cap(), s.cap_after) << "len " << s.len_after;
  }
}

TEST(Deque, OrderMatchesAReferenceAcrossWrapAndResize) {
  std::mt19937 rng(12345);
  Deque<int> d;
  std::deque<int> ref;
  for (int i = 0; i < 20000; ++i) {
    // Phases bias towards growing, then shrinking, so every resize happens with a wrapped ring.
    const bool grow_phase = (i / 2000) % 2 == 0;
    const int r = static_cast<int>(rng() % 10);
    if (ref.empty() || (grow_phase ? r < 6 : r < 3)) {
      if (r % 2) {
        d.PushBack(i);
        ref.push_back(i);
      } else {
        d.PushFront(i);
        ref.push_front(i);
      }
    } else if (r % 2) {
      ASSERT_EQ(d.PopBack(), ref.back());
      ref.pop_back();
    } else {
      ASSERT_EQ(d.PopFront(), ref.front());
      ref.pop_front();
    }
    ASSERT_EQ(d.Len(), ref.size());
    if (!ref.empty()) {
      ASSERT_EQ(d.Front(), ref.front());
      ASSERT_EQ(d.Back(), ref.back());
      ASSERT_EQ(d.At(ref.size() / 2), ref[ref.size() / 2]);
    }
    const size_t cap = d.Cap();
    // cap & (cap - 1) is zero only for a power of two, or for zero.
    ASSERT_EQ(cap & (cap - 1), 0u);
    ASSERT_GE(cap, d.Len());
  }
}

TEST(Deque, EmptyAccessIsAnError) {
  Deque<int> d;
  EXPECT_THROW((void)d.PopFront(), std::out_of_range);
  EXPECT_THROW((void)d.PopBack(), std::out_of_range);
  EXPECT_THROW((void)d.Front(), std::out_of_range);
  d.PushBack(1);
  EXPECT_THROW((void)d.At(1), std::out_of_range);
  (void)d.PopBack();
  EXPECT_THROW((void)d.Back(), std::out_of_range);
}

TEST(Deque, MoveOnlyElementsAreReleased) {
  auto probe = std::make_shared<int>(0);
  Deque<std::shared_ptr<int>> d;
  for (int i = 0; i < 20; ++i) d.PushBack(probe);
  // The 20 stored copies plus probe itself.
  EXPECT_EQ(probe.use_count(), 21);
  for (int i = 0; i < 15; ++i) (void)d.PopFront();  // shrinks on the way
  EXPECT_EQ(probe.use_count(), 6);
  Deque<std::shared_ptr<int>> moved = std::move(d);
  // After the move, the source is empty and still takes new elements.
  EXPECT_EQ(d.Len(), 0u);  // NOLINT: the moved-from queue is empty and usable
  d.PushBack(probe);
  EXPECT_EQ(moved.Len(), 5u);
  moved.Clear();
  // Clear drops the five in moved; what is left is probe and the copy just pushed into d.
  EXPECT_EQ(probe.use_count(), 2);

  Deque<std::unique_ptr<int>> u;
  u.PushBack(std::make_unique<int>(1));
  u.PushFront(std::make_unique<int>(0));
  EXPECT_EQ(*u.PopFront(), 0);
  EXPECT_EQ(*u.PopBack(), 1);
}

}  // namespace
}  // namespace ombrix::common
