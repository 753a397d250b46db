// The sanitizer options every program of the build links: a report ends the
// program with the exit status a test checks its children for, and the way
// round the DDS library's mismatched sized deletes leaves our own checked.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>

#include "common/child_status.h"

namespace tavrel {
namespace test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Deletes 64 bytes as if they were 32, as a delete through the wrong type does.
void DeleteWithTheWrongSize() {
  void* p = ::operator new(64);
  asm volatile("" : : "g"(p) : "memory");  // the pair may not be optimised away
  ::operator delete(p, 32);
}

TEST(SanitizerOptionsDeathTest, OurMismatchedSizedDeleteIsReportedWithTheReportStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DeleteWithTheWrongSize(), ::testing::ExitedWithCode(kSanitizerExitStatus),
              "new-delete-type-mismatch");
}
#endif  // only the address sanitizer checks the size given to delete

}  // namespace
}  // namespace test
}  // namespace tavrel
