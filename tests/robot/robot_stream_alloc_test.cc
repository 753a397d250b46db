// The streaming commands run every millisecond in the control tasks: after
// warm-up they must not allocate on the calling thread.
#include <atomic>
#include <cstdlib>
#include <new>

#include "robot/robot_client_fixture.h"

namespace {
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
}  // namespace

// The sanitizer runtime brings its own allocation functions; the count is
// only taken in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVREL_COUNT_ALLOCATIONS 0
#else
#define TAVREL_COUNT_ALLOCATIONS 1
void* operator new(size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif

namespace tavrel {
namespace test {
namespace {

using mox::Mode;

class RobotStreamAllocation : public SimRobotTest {
 protected:
  template <typename Fn>
  size_t AllocationsOf(Fn fn) {
    for (int i = 0; i < 20; ++i) fn();  // warm-up: vectors grow to DoF once
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 200; ++i) fn();
    g_counting = false;
    return g_allocations;
  }
};

TEST_F(RobotStreamAllocation, StreamingCommandsDoNotAllocateAfterWarmUp) {
  if (!TAVREL_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation count needs a plain build";
  const std::array<double, 7> pose = {0.4, 0, 0.3, 1, 0, 0, 0};
  const std::vector<double> q(7, 0.1), zero(7, 0.0);
  SwitchAndWait(Mode::RT_CARTESIAN_MOTION_FORCE);
  EXPECT_EQ(AllocationsOf([&] { robot_->StreamCartesianMotionForce(pose); }), 0u);
  SwitchAndWait(Mode::RT_JOINT_POSITION);
  EXPECT_EQ(AllocationsOf([&] { robot_->StreamJointPosition(q, zero, zero); }), 0u);
  SwitchAndWait(Mode::RT_JOINT_TORQUE);
  EXPECT_EQ(AllocationsOf([&] { robot_->StreamJointTorque(zero); }), 0u);
}

}  // namespace
}  // namespace test
}  // namespace tavrel
