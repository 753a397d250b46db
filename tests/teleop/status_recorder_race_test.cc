// The recorder is written by a 1 kHz control task while application threads
// build snapshots; run under ThreadSanitizer this shows the two never race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "teleop/status_recorder.h"

namespace tavrel::qov_client {
namespace {

using qov::TeleopIssueCode;
using qov::TeleopIssueSide;

TEST(StatusRecorderConcurrency, WriterAt1kHzAgainstBuildLoop) {
  TeleopStatusRecorder rec;
  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};

  // Every report kind the LAN and WAN steps make, once per millisecond.
  std::thread writer([&] {
    auto next = std::chrono::steady_clock::now();
    // n starts at 1, so the n % 50 and n % 5 branches first fire on later cycles instead of on the
    // first one.
    for (int n = 1; !stop.load(std::memory_order_relaxed); ++n) {
      rec.BeginKinematicCycle();
      rec.Raise(TeleopIssueCode::JOINT_LIMIT, TeleopIssueSide::LEADER, 1 + n % 7, 0.01 * n, 2.9,
                n % 2 == 0, TeleopSingularityKind::NONE);
      rec.Raise(TeleopIssueCode::SINGULARITY, TeleopIssueSide::FOLLOWER, 0, 0.001 * n, 0.05, false,
                static_cast<TeleopSingularityKind>(n % 4));
      if (n % 3 == 0) {
        rec.Raise(TeleopIssueCode::HIGH_JOINT_VELOCITY, TeleopIssueSide::FOLLOWER, 4, 2.0, 1.5,
                  false, TeleopSingularityKind::NONE);
      }
      // The joint mask n & 0x7F changes every cycle and stays within joints A1 to A7.
      rec.MergePeerIssues(TeleopIssueSide::FOLLOWER, 0x0E, static_cast<std::uint8_t>(n & 0x7F));
      if (n % 5 == 0) {
        rec.SetNetworkIssue(TeleopIssueCode::HIGH_LATENCY, 120.0 + n, 100.0);
      } else {
        rec.SetNetworkHealthy(20.0, 100.0);
      }
      if (n % 50 == 0) {
        rec.RaiseSticky(TeleopIssueCode::ROBOT_NOT_OPERATIONAL, TeleopIssueSide::LEADER, 0, 0, 0);
      }
      rec.MarkMotionLocked();
      (void)rec.SideIssueBits(TeleopIssueSide::LEADER);
      (void)rec.SideJointMask(TeleopIssueSide::LEADER);
      rec.EndKinematicCycle();
      cycles.fetch_add(1, std::memory_order_relaxed);
      // The deadline moves forward by an absolute 1 ms each cycle, so a late wake-up shortens the
      // next sleep and the rate does not drift.
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  });

  // Init on the application thread resets the record while the task runs.
  std::thread resetter([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Reset comes from a third thread every 20 ms, so Build also runs against a record that is
      // being cleared.
      rec.Reset();
    }
  });

  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  int builds = 0;
  int malformed = 0;
  while (std::chrono::steady_clock::now() < end) {
    const qov::TeleopStatus s = rec.Build(true, true, true, false, false, false, false,
                                          TeleopIssueSide::LEADER);
    for (const qov::TeleopIssue& i : s.issues) {
      const int code = static_cast<int>(i.code);
      // A torn snapshot would show up as a code outside 1..9, an empty title or a listed issue
      // that is not active. Each such issue adds one to the count.
      malformed += code < 1 || code > 9 || i.title.empty() || !i.active;
    }
    ++builds;
  }
  // Both threads poll stop, so setting it and joining them ends all writes before the counts are
  // checked.
  stop = true;
  writer.join();
  resetter.join();

  EXPECT_EQ(malformed, 0);
  // These lower bounds show that both the build loop and the writer really ran during the 300 ms,
  // so the zero count above is not empty.
  EXPECT_GT(builds, 10);
  EXPECT_GT(cycles.load(), 10);
}

}  // namespace
}  // namespace tavrel::qov_client
