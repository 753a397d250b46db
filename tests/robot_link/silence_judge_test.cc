// How the robot link stays judged alive on a loaded machine: the connection
// monitor judges a stream silent from the looks it took, so a monitor that
// could not run is not a silent robot; and the states are read by threads at
// a real-time priority, while the thread that made them keeps its own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/threads.h"
#include "common/wait.h"
#include "robot_link/mox_client.h"

namespace tavrel {
namespace {

using mox_impl::SilenceJudge;

constexpr int64_t kMs = 1000000;

// Looks every `period_ms` from `from_ms` without a sample; the time of the
// first look that finds the stream silent, or -1 before `until_ms`.
int64_t FirstSilentLookMs(SilenceJudge& judge, int64_t from_ms, int64_t period_ms, int64_t until_ms) {
  for (int64_t t = from_ms; t <= until_ms; t += period_ms) {
    if (judge.Look(t * kMs, false)) return t;
  }
  return -1;
}

TEST(SilenceJudge, SilentUntilTheFirstSampleThenAfterTheLimitAtTheMonitorsPeriod) {
  SilenceJudge judge(500 * kMs, 50 * kMs);
  EXPECT_TRUE(judge.Look(1000 * kMs, false));
  EXPECT_TRUE(judge.Look(1010 * kMs, false));
  EXPECT_FALSE(judge.Look(1020 * kMs, true));
  // A robot that stopped sending at 1020 ms: lost on the first look past 500 ms.
  EXPECT_EQ(FirstSilentLookMs(judge, 1030, 10, 3000), 1530);
  EXPECT_TRUE(judge.Look(9000 * kMs, false));  // and stays so
  EXPECT_FALSE(judge.Look(9010 * kMs, true));   // until a sample comes
}

// The monitor (and the readers with it) did not run for 3 s: the samples that
// arrive when it runs again are fresh, and the gap alone is no silence.
TEST(SilenceJudge, AMonitorThatCouldNotRunDoesNotCountTheGapAsSilence) {
  SilenceJudge judge(500 * kMs, 50 * kMs);
  EXPECT_FALSE(judge.Look(0, true));
  EXPECT_FALSE(judge.Look(10 * kMs, false));
  EXPECT_FALSE(judge.Look(3010 * kMs, false));  // 3 s later, still no sample read
  EXPECT_FALSE(judge.Look(3020 * kMs, true));
  // Stalls on top of real silence: each counts at most 50 ms, so the verdict
  // needs more looks but still comes.
  EXPECT_FALSE(judge.Look(3030 * kMs, false));
  int looks = 0;
  for (int64_t t = 4000; !judge.Look(t * kMs, false); t += 1000) ++looks;
  EXPECT_EQ(looks, 9);  // 10 ms + 9 x 50 ms is not yet over 500 ms; the tenth is
}

TEST(SilenceJudge, AClockThatSeemsToGoBackAddsNothing) {
  SilenceJudge judge(500 * kMs, 50 * kMs);
  EXPECT_FALSE(judge.Look(1000 * kMs, true));
  EXPECT_FALSE(judge.Look(900 * kMs, false));
  EXPECT_EQ(FirstSilentLookMs(judge, 910, 10, 3000), 1410);
}

// Whether this process may run a thread at SCHED_FIFO.
bool MayUseRealtime() {
  bool may = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    may = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  }).join();
  return may;
}

TEST(RealtimeReceiveThreads, TheLinksReadersRunAtRealtimePriorityAndTheCallerKeepsItsOwn) {
  if (!MayUseRealtime()) GTEST_SKIP() << "no right to a real-time priority here";
  size_t before = 0;
  for (const auto& [name, priority] : test::TaskPriorities()) before += priority == 1;
  {
    mox_impl::MOXClient client({"127.0.0.1"}, false);  // no robot needed: Init is not called
    size_t after = 0;
    for (const auto& [name, priority] : test::TaskPriorities()) after += priority == 1;
    EXPECT_GT(after, before);
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(param.sched_priority, 0);
  }
}

// A real-time thread may keep a processor busy for long (a receive thread
// of a running participant under a burst of traffic). Another participant is
// still made on that processor: at normal priority its maker gets the share
// the kernel leaves normal work, where raised to the busy thread's priority
// it could not run again until that thread stopped.
TEST(RealtimeReceiveThreads, AParticipantIsMadeWhileARealtimeThreadKeepsItsProcessorBusy) {
  if (!MayUseRealtime()) GTEST_SKIP() << "no right to a real-time priority here";
  std::ifstream runtime("/proc/sys/kernel/sched_rt_runtime_us");
  long rt_runtime_us = -1;
  runtime >> rt_runtime_us;
  if (rt_runtime_us < 0) GTEST_SKIP() << "real-time threads may take all of a processor here";
  cpu_set_t all;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  std::atomic<bool> busy{false}, made{false};
  bool made_while_busy = false;
  std::thread spinner([&] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    sched_param p{};
    p.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
    busy = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30 * test::kSlowBuild);
    while (!made.load() && std::chrono::steady_clock::now() < end) {
    }
    made_while_busy = made.load();
  });
  while (!busy.load()) std::this_thread::yield();
  {
    mox_impl::MOXClient client({"127.0.0.1"}, false);
    made = true;
  }
  spinner.join();
  pthread_setaffinity_np(pthread_self(), sizeof all, &all);
  EXPECT_TRUE(made_while_busy) << "the participant was made only once the busy thread had stopped";
}

}  // namespace
}  // namespace tavrel
