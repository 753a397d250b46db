// Heap allocations counted per thread, for tests that prove a path allocates
// nothing while other threads (zenoh's, DDS's) allocate as they like.
// Replaces the global allocation functions: include it in exactly one source
// file of a test program.
#pragma once

#include <cstdlib>
#include <new>

namespace tavrel {
namespace test {

inline thread_local long t_thread_allocations = 0;

// Allocations made by the calling thread so far.
inline long ThreadAllocations() { return t_thread_allocations; }

}  // namespace test
}  // namespace tavrel

// The replacement pair below is malloc/free by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++tavrel::test::t_thread_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
