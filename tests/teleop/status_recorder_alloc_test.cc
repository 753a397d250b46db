// The control task's recorder operations must not allocate: count every
// allocation of the calling thread while they run.
#include <gtest/gtest.h>

#include "common/thread_allocations.h"
#include "teleop/status_recorder.h"

namespace tavrel::qov_client {
namespace {

using qov::TeleopIssueCode;
using qov::TeleopIssueSide;

TEST(StatusRecorderRealtime, WriterOperationsDoNotAllocate) {
  TeleopStatusRecorder rec;
  // The baseline is read after the recorder is built, so only the calls below are counted; the
  // loop runs 1000 cycles so that a rare allocation on any path is caught.
  const long before = test::ThreadAllocations();
  for (int n = 0; n < 1000; ++n) {
    rec.BeginKinematicCycle();
    rec.Raise(TeleopIssueCode::JOINT_LIMIT, TeleopIssueSide::FOLLOWER, 1 + n % 7, 1.0, 2.0, true,
              TeleopSingularityKind::NONE);
    rec.Raise(TeleopIssueCode::SINGULARITY, TeleopIssueSide::LEADER, 0, 1.0, 2.0, false,
              TeleopSingularityKind::WRIST);
    rec.Raise(TeleopIssueCode::HIGH_JOINT_VELOCITY, TeleopIssueSide::LEADER, 3, 1.0, 2.0, false,
              TeleopSingularityKind::NONE);
    rec.RaiseSticky(TeleopIssueCode::ROBOT_FAULT, TeleopIssueSide::LEADER, 0, 0, 0);
    // Peer bits 0x0E are the joint-limit, singularity and velocity bits (0x02, 0x04, 0x08), and
    // joint mask 0x7F sets joints A1 to A7.
    rec.MergePeerIssues(TeleopIssueSide::FOLLOWER, 0x0E, 0x7F);
    rec.SetNetworkIssue(TeleopIssueCode::CLOCK_MISMATCH, -3.0, 100.0);
    rec.SetNetworkHealthy(3.0, 100.0);
    rec.MarkMotionLocked();
    (void)rec.SideIssueBits(TeleopIssueSide::LEADER);
    (void)rec.SideJointMask(TeleopIssueSide::FOLLOWER);
    rec.EndKinematicCycle();
  }
  // Reset runs inside the counted span, so it must not allocate either.
  rec.Reset();
  EXPECT_EQ(test::ThreadAllocations() - before, 0);

  // The counter itself works: Build allocates its texts.
  const long mid = test::ThreadAllocations();
  // Without this sticky issue the snapshot would list nothing, and Build might not allocate at
  // all.
  rec.RaiseSticky(TeleopIssueCode::ROBOT_FAULT, TeleopIssueSide::LEADER, 0, 0, 0);
  const auto status = rec.Build(true, true, true, false, false, false, false,
                                TeleopIssueSide::LEADER);
  EXPECT_EQ(status.issues.size(), 1u);
  // A positive count shows that the counter sees this thread's allocations, so the zero above
  // means something.
  EXPECT_GT(test::ThreadAllocations() - mid, 0);
}

}  // namespace
}  // namespace tavrel::qov_client
