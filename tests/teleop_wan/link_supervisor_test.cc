// Judging the link to the peer site, cycle by cycle with clocks the test drives.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "teleop_wan/link_supervisor.h"
#include "teleop_wan/moving_average.h"

namespace tavrel::qov_client {
namespace {

constexpr int64_t kMs = 1000000;  // ns

TEST(MovingAverage, WindowReplacesTheOldestAndResetEmpties) {
  qov::MovingAverage<int64_t, 500> avg;
  EXPECT_EQ(avg.Mean(), 0.0);
  for (int i = 0; i < 500; ++i) avg.Push(10);
  avg.Push(510);  // replaces the first 10
  EXPECT_EQ(avg.Count(), 500u);
  EXPECT_DOUBLE_EQ(avg.Mean(), 11.0);
  double mean = 0;
  EXPECT_EQ(avg.Snapshot(mean), 500u);
  EXPECT_DOUBLE_EQ(mean, 11.0);
  avg.Reset();
  EXPECT_EQ(avg.Count(), 0u);
  EXPECT_EQ(avg.Mean(), 0.0);
  avg.Push(7);
  EXPECT_DOUBLE_EQ(avg.Mean(), 7.0);
}

// One side's cycles at 1 ms each; the peer's stamps are `latency` ms old.
struct Site {
  LinkSupervisor link;
  int64_t wall_ms = 1700000000000;
  int64_t mono_ns = 5 * kMs;
  LinkVerdict Cycle(bool record, int64_t latency_ms, double limit = 200.0) {
    wall_ms += 1;
    mono_ns += kMs;
    if (record) link.RecordArrived(wall_ms - latency_ms, mono_ns);
    return link.Judge(wall_ms, mono_ns, limit);
  }
};

TEST(LinkSupervisor, NeverHeardIsDisconnectedWithNothingMeasured) {
  Site site;
  for (int i = 0; i < 3; ++i) {
    const LinkVerdict v = site.Cycle(false, 0);
    EXPECT_EQ(v.condition, LinkCondition::kDisconnected);
    EXPECT_EQ(v.latency_ms, 0.0);
  }
  EXPECT_EQ(site.link.average().Count(), 0u);
  EXPECT_FALSE(site.link.heard());
}

TEST(LinkSupervisor, SilentPeerTurnsHighLatencyAfter387CyclesThenDisconnectedAfter500Ms) {
  Site site;
  for (int i = 0; i < 500; ++i) ASSERT_EQ(site.Cycle(true, 50).condition, LinkCondition::kOk);
  ASSERT_DOUBLE_EQ(site.link.average().Mean(), 50.0);

  // Silent from here: every sample is 1 ms older than the one before, and
  // after n cycles the mean is 50 + n(n + 1) / 1000.
  std::vector<LinkCondition> seen;
  double mean_386 = 0;
  for (int n = 1; n <= 502; ++n) {
    const LinkVerdict v = site.Cycle(false, 0);
    if (n == 386) mean_386 = v.latency_ms;
    seen.push_back(v.condition);
  }
  EXPECT_DOUBLE_EQ(mean_386, 50.0 + 386.0 * 387.0 / 1000.0);
  for (int n = 1; n <= 386; ++n) ASSERT_EQ(seen[n - 1], LinkCondition::kOk) << n;
  // Over the limit; each later cycle starts a fresh average of one old sample.
  for (int n = 387; n <= 500; ++n) ASSERT_EQ(seen[n - 1], LinkCondition::kHighLatency) << n;
  // Silent for longer than 500 ms: the link is lost, whatever the stamps say.
  EXPECT_EQ(seen[500], LinkCondition::kDisconnected);
  EXPECT_EQ(seen[501], LinkCondition::kDisconnected);
  EXPECT_EQ(site.link.average().Count(), 0u);

  // The peer comes back: timely records are OK again at once.
  EXPECT_EQ(site.Cycle(true, 20).condition, LinkCondition::kOk);
  EXPECT_DOUBLE_EQ(site.link.average().Mean(), 20.0);
}

TEST(LinkSupervisor, LatencyClassesAgainstTheLimit) {
  struct Case {
    const char* what;
    std::vector<int64_t> samples;
    double limit;
    LinkCondition expected;
    double mean;
  };
  const Case cases[] = {
      {"mean equal to the limit", {200, 200}, 200.0, LinkCondition::kOk, 200.0},
      {"half a ms above it", {200, 201}, 200.0, LinkCondition::kHighLatency, 200.5},
      {"under a raised limit", {250}, 300.0, LinkCondition::kOk, 250.0},
      {"peer clock ahead", {-5, -5}, 200.0, LinkCondition::kClockMismatch, -5.0},
      {"zero", {0}, 200.0, LinkCondition::kOk, 0.0},
      {"limit at its smallest", {1}, 2.220446049250313e-16, LinkCondition::kHighLatency, 1.0},
  };
  for (const Case& c : cases) {
    Site site;
    LinkVerdict v;
    for (int64_t s : c.samples) v = site.Cycle(true, s, c.limit);
    EXPECT_EQ(v.condition, c.expected) << c.what;
    EXPECT_DOUBLE_EQ(v.latency_ms, c.mean) << c.what;
    EXPECT_EQ(site.link.average().Count(), c.expected == LinkCondition::kOk ? c.samples.size() : 0u) << c.what;
  }
}

TEST(LinkSupervisor, RejectedRecordFailsTheCycleWithoutASample) {
  Site site;
  site.Cycle(true, 30);
  site.Cycle(true, 30);
  site.wall_ms += 1;
  site.mono_ns += kMs;
  const LinkVerdict v = site.link.Judge(site.wall_ms, site.mono_ns, 200.0, /*rejected_record=*/true);
  EXPECT_EQ(v.condition, LinkCondition::kDisconnected);
  EXPECT_DOUBLE_EQ(v.latency_ms, 30.0);
  EXPECT_EQ(site.link.average().Count(), 0u);
  // The last good stamp stays the reference of the next cycle.
  EXPECT_EQ(site.Cycle(false, 0).condition, LinkCondition::kOk);
}

TEST(LinkSupervisor, SamplesSaturateInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(LinkSupervisor::LatencySample(1000, 990), 10);
  EXPECT_EQ(LinkSupervisor::LatencySample(0, kMin), LinkSupervisor::kSampleLimitMs);
  EXPECT_EQ(LinkSupervisor::LatencySample(kMin, kMax), -LinkSupervisor::kSampleLimitMs);
  EXPECT_EQ(LinkSupervisor::LatencySample(kMax, 0), LinkSupervisor::kSampleLimitMs);

  // A hostile stamp fills the window without wrapping the sum.
  Site site;
  LinkVerdict v;
  for (int i = 0; i < 600; ++i) {
    site.wall_ms += 1;
    site.mono_ns += kMs;
    site.link.RecordArrived(kMin, site.mono_ns);
    v = site.link.Judge(site.wall_ms, site.mono_ns, 1e300);
  }
  EXPECT_EQ(v.condition, LinkCondition::kOk);
  EXPECT_DOUBLE_EQ(v.latency_ms, static_cast<double>(LinkSupervisor::kSampleLimitMs));
}

}  // namespace
}  // namespace tavrel::qov_client
