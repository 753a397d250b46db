// The control task's recorder operations must not allocate: count every
// global allocation while they run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "teleop/status_recorder.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// The replacement pair below is malloc/free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tavrel::qov_client {
namespace {

using qov::TeleopIssueCode;
using qov::TeleopIssueSide;

TEST(StatusRecorderRealtime, WriterOperationsDoNotAllocate) {
  TeleopStatusRecorder rec;
  const long before = g_allocations.load();
  for (int n = 0; n < 1000; ++n) {
    rec.BeginKinematicCycle();
    rec.Raise(TeleopIssueCode::JOINT_LIMIT, TeleopIssueSide::FOLLOWER, 1 + n % 7, 1.0, 2.0, true,
              TeleopSingularityKind::NONE);
    rec.Raise(TeleopIssueCode::SINGULARITY, TeleopIssueSide::LEADER, 0, 1.0, 2.0, false,
              TeleopSingularityKind::WRIST);
    rec.Raise(TeleopIssueCode::HIGH_JOINT_VELOCITY, TeleopIssueSide::LEADER, 3, 1.0, 2.0, false,
              TeleopSingularityKind::NONE);
    rec.RaiseSticky(TeleopIssueCode::ROBOT_FAULT, TeleopIssueSide::LEADER, 0, 0, 0);
    rec.MergePeerIssues(TeleopIssueSide::FOLLOWER, 0x0E, 0x7F);
    rec.SetNetworkIssue(TeleopIssueCode::CLOCK_MISMATCH, -3.0, 100.0);
    rec.SetNetworkHealthy(3.0, 100.0);
    rec.MarkMotionLocked();
    (void)rec.SideIssueBits(TeleopIssueSide::LEADER);
    (void)rec.SideJointMask(TeleopIssueSide::FOLLOWER);
    rec.EndKinematicCycle();
  }
  rec.Reset();
  EXPECT_EQ(g_allocations.load() - before, 0);

  // The counter itself works: Build allocates its texts.
  const long mid = g_allocations.load();
  rec.RaiseSticky(TeleopIssueCode::ROBOT_FAULT, TeleopIssueSide::LEADER, 0, 0, 0);
  const auto status = rec.Build(true, true, true, false, false, false, false,
                                TeleopIssueSide::LEADER);
  EXPECT_EQ(status.issues.size(), 1u);
  EXPECT_GT(g_allocations.load() - mid, 0);
}

}  // namespace
}  // namespace tavrel::qov_client
