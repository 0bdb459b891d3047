// Preloaded into the program by tests that need one allocation to fail:
// `operator new` of exactly QUARN_TEST_FAILING_NEW bytes throws
// std::bad_alloc, as when memory runs out at that request; every other
// allocation, and every release, goes to malloc and free as usual.
#include <stdlib.h>

#include <cstddef>
#include <new>

namespace {

size_t failing_size() {
  static const size_t size = [] {
    const char* text = ::getenv("QUARN_TEST_FAILING_NEW");
    return text != nullptr ? static_cast<size_t>(::strtoull(text, nullptr, 10)) : 0;
  }();
  return size;
}

void* allocate(size_t size) {
  if (size != 0 && size == failing_size()) throw std::bad_alloc();
  void* p = ::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { ::free(p); }
void operator delete[](void* p) noexcept { ::free(p); }
void operator delete(void* p, size_t) noexcept { ::free(p); }
void operator delete[](void* p, size_t) noexcept { ::free(p); }
