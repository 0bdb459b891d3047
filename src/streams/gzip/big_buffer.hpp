// The buffers the chunk jobs of parallel_inflate.hpp decode into: hundreds of
// MiB of a stream's output pass through them. They are not zeroed when they
// grow (every element is written before it is read) and, when large, are
// backed by huge pages, so that filling them does not cost a page fault per
// 4 KiB on every worker.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn {

template <class T>
struct BigAllocator {
  using value_type = T;
  static constexpr size_t kHugePage = size_t{2} << 20;

  BigAllocator() = default;
  template <class U>
  explicit BigAllocator(const BigAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return std::allocator<T>().allocate(n);
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
    // Only advice: without huge pages the buffer works the same.
    (void)madvise(p, rounded, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kHugePage) {
      std::allocator<T>().deallocate(p, n);
    } else {
      std::free(p);
    }
  }
  // Growing leaves the new elements uninitialised.
  template <class U>
  void construct(U* p) noexcept {
    if constexpr (!std::is_trivially_default_constructible_v<U>) ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const BigAllocator&, const BigAllocator&) { return true; }
};

using SymbolBuffer = std::vector<uint16_t, BigAllocator<uint16_t>>;
using ByteBuffer = std::vector<uint8_t, BigAllocator<uint8_t>>;

}  // namespace quarn
