// Counts live heap bytes by replacing the global operator new and delete. Include it from
// exactly one file of a benchmark program. Sizes are malloc's usable sizes, so the figure is
// what the allocator really hands out for each block (rounding included, its own headers not).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace ombrix::bench {

// inline variables give a single instance across every translation unit. Relaxed order suffices
// because the counters are only read as totals.
inline std::atomic<long long> g_live_heap_bytes{0};
inline std::atomic<long long> g_allocations{0};

// Includes allocations from every thread. Take the difference of two reads to measure growth.
inline long long LiveHeapBytes() {
  return g_live_heap_bytes.load(std::memory_order_relaxed);
}
inline long long Allocations() {
  return g_allocations.load(std::memory_order_relaxed);
}

inline void* CountedAlloc(std::size_t n) {
  // A request of zero bytes is made one byte, so new still returns a distinct non-null pointer.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // The usable size counted here is the same figure CountedFree subtracts for this pointer, so
  // allocation and release always balance.
  g_live_heap_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

inline void* CountedAlignedAlloc(std::size_t n, std::size_t align) {
  void* p = nullptr;
  // posix_memalign needs an alignment that is a multiple of sizeof(void*), so smaller alignments
  // are raised to it. A non-zero return means failure.
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, n == 0 ? 1 : n) != 0) {
    throw std::bad_alloc();
  }
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_live_heap_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

// Deleting null does nothing. g_allocations is never decremented, so it counts allocations made,
// not allocations live.
inline void CountedFree(void* p) noexcept {
  if (!p) return;
  g_live_heap_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace ombrix::bench

void* operator new(std::size_t n) {
  return ombrix::bench::CountedAlloc(n);
}
void* operator new[](std::size_t n) {
  return ombrix::bench::CountedAlloc(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return ombrix::bench::CountedAlignedAlloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return ombrix::bench::CountedAlignedAlloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  ombrix::bench::CountedFree(p);
}
void operator delete[](void* p) noexcept {
  ombrix::bench::CountedFree(p);
}
// The size argument is ignored; the usable size from the allocator is used instead.
void operator delete(void* p, std::size_t) noexcept {
  ombrix::bench::CountedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  ombrix::bench::CountedFree(p);
}
// Blocks from posix_memalign are released with plain free, so the aligned forms share CountedFree.
void operator delete(void* p, std::align_val_t) noexcept {
  ombrix::bench::CountedFree(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  ombrix::bench::CountedFree(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  ombrix::bench::CountedFree(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  ombrix::bench::CountedFree(p);
}
