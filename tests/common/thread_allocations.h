// Heap allocations counted per thread, for tests that prove a path allocates
// nothing while other threads (zenoh's, DDS's) allocate as they like.
// Include it in exactly one source file of a test program.
//
// A sanitizer build counts through the sanitizer's allocation hook, which sees
// every heap allocation (operator new and malloc alike), and keeps the
// sanitizer's own allocation functions: replacing them would hide its checks
// of mismatched allocation and deallocation, and replacing only some of them
// makes memory allocated by one allocator reach the other. A plain build
// replaces every form of the global operator new and delete (all of them
// together, for the same reason) and counts operator new.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVREL_TEST_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVREL_TEST_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace tavrel {
namespace test {

inline thread_local long t_thread_allocations = 0;

// Allocations made by the calling thread so far.
inline long ThreadAllocations() { return t_thread_allocations; }

}  // namespace test
}  // namespace tavrel

#ifdef TAVREL_TEST_SANITIZED_ALLOCATOR

// The sanitizer runtimes (address and thread) call these for every
// allocation and release of the program's heap, on the calling thread.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace tavrel {
namespace test {

inline void CountThreadAllocation(const volatile void*, std::size_t) { ++t_thread_allocations; }
inline void IgnoreThreadRelease(const volatile void*) {}

// Installed before main, while the program has one thread.
inline const bool kThreadAllocationHookInstalled = [] {
  if (__sanitizer_install_malloc_and_free_hooks(&CountThreadAllocation, &IgnoreThreadRelease) == 0) std::abort();
  return true;
}();

}  // namespace test
}  // namespace tavrel

#else

namespace tavrel {
namespace test {

inline void* CountedAllocation(std::size_t size) {
  ++t_thread_allocations;
  return std::malloc(size == 0 ? 1 : size);
}

inline void* CountedAlignedAllocation(std::size_t size, std::align_val_t alignment) {
  ++t_thread_allocations;
  const std::size_t a = static_cast<std::size_t>(alignment) < sizeof(void*) ? sizeof(void*)
                                                                            : static_cast<std::size_t>(alignment);
  void* p = nullptr;
  return ::posix_memalign(&p, a, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

}  // namespace test
}  // namespace tavrel

// Every replaceable form, so that no allocation reaches a release function of
// another allocator. The replacements are malloc/free by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* p = tavrel::test::CountedAllocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return tavrel::test::CountedAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return tavrel::test::CountedAllocation(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = tavrel::test::CountedAlignedAllocation(size, alignment)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return tavrel::test::CountedAlignedAllocation(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return tavrel::test::CountedAlignedAllocation(size, alignment);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

#endif
