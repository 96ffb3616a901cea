// Deque: a double-ended queue on a ring buffer whose capacity is a power of two: 8 on the first
// insertion, doubled when an insertion finds it full, halved when a removal leaves it a quarter
// full (never below 8). Not thread-safe; its owner locks around it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace ombrix::common {

template <class T>
class Deque {
 public:
  static constexpr size_t kMinCapacity = 8;

  Deque() = default;
  Deque(Deque&& o) noexcept { *this = std::move(o); }
  Deque& operator=(Deque&& o) noexcept {
    if (this != &o) {
      buf_ = std::move(o.buf_);
      cap_ = std::exchange(o.cap_, 0);
      head_ = std::exchange(o.head_, 0);
      tail_ = std::exchange(o.tail_, 0);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }

  size_t Len() const { return count_; }
  bool Empty() const { return count_ == 0; }
  size_t Cap() const { return cap_; }

  void PushBack(T v) {
    GrowIfFull();
    buf_[tail_].emplace(std::move(v));
    tail_ = Next(tail_);
    ++count_;
  }

  void PushFront(T v) {
    GrowIfFull();
    head_ = Prev(head_);
    buf_[head_].emplace(std::move(v));
    ++count_;
  }

  // Removal from an empty queue is a programming error: it throws std::out_of_range.
  T PopFront() {
    if (count_ == 0) throw std::out_of_range("deque: PopFront() called on empty queue");
    T v = Take(head_);
    head_ = Next(head_);
    --count_;
    ShrinkIfSparse();
    return v;
  }

  T PopBack() {
    if (count_ == 0) throw std::out_of_range("deque: PopBack() called on empty queue");
    tail_ = Prev(tail_);
    T v = Take(tail_);
    --count_;
    ShrinkIfSparse();
    return v;
  }

  T& Front() {
    if (count_ == 0) throw std::out_of_range("deque: Front() called on empty queue");
    return *buf_[head_];
  }
  T& Back() {
    if (count_ == 0) throw std::out_of_range("deque: Back() called on empty queue");
    return *buf_[Prev(tail_)];
  }

  // The i-th element from the front.
  T& At(size_t i) {
    if (i >= count_) throw std::out_of_range("deque: index out of range");
    return *buf_[(head_ + i) & (cap_ - 1)];
  }

  // Removes every element; the capacity stays.
  void Clear() {
    for (size_t i = 0; i < count_; ++i) buf_[(head_ + i) & (cap_ - 1)].reset();
    head_ = tail_ = count_ = 0;
  }

 private:
  size_t Next(size_t i) const { return (i + 1) & (cap_ - 1); }
  size_t Prev(size_t i) const { return (i + cap_ - 1) & (cap_ - 1); }

  T Take(size_t i) {
    T v = std::move(*buf_[i]);
    buf_[i].reset();
    return v;
  }

  void GrowIfFull() {
    if (cap_ == 0) {
      Resize(kMinCapacity);
    } else if (count_ == cap_) {
      Resize(cap_ << 1);
    }
  }

  void ShrinkIfSparse() {
    if (cap_ > kMinCapacity && (count_ << 2) == cap_) Resize(count_ << 1);
  }

  // Moves the elements, in order, to the start of a new buffer.
  void Resize(size_t cap) {
    auto nb = std::make_unique<std::optional<T>[]>(cap);
    for (size_t i = 0; i < count_; ++i) {
      auto& slot = buf_[(head_ + i) & (cap_ - 1)];
      nb[i].emplace(std::move(*slot));
      slot.reset();
    }
    buf_ = std::move(nb);
    cap_ = cap;
    head_ = 0;
    tail_ = count_ & (cap_ - 1);
  }

  std::unique_ptr<std::optional<T>[]> buf_;
  size_t cap_ = 0;  // 0 until the first insertion, then a power of two
  size_t head_ = 0;
  size_t tail_ = 0;  // one past the back
  size_t count_ = 0;
};

}  // namespace ombrix::common
