/*
 * Exercises ZelScheduler through its lifecycle: init, addTask, start, stop, a second init and
 * uninit. Init takes a tick period in milliseconds; without one, the test drives the tick itself
 * by calling onTimerSignal. The Core fixture zeroes the settle pauses, and tests wait on atomic
 * counters bumped by task callbacks rather than sleeping a fixed time. Results are read as numeric
 * state codes, 100000 for an accepted call, and console output is captured to check exact text.
 * Thread counts taken before and after show whether every started thread was joined.
 */
#include "foundation/scheduler_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/capture.h"
#include "common/text.h"
#include "common/threads.h"
#include "common/wait.h"

namespace {

using tavrel::scheduler::PosixThread;
using tavrel::scheduler::ZelScheduler;
using tavrel::test::Contains;
using tavrel::test::CoutCapture;
using tavrel::test::WaitFor;

// A core without the settling pauses, its tick thread unpinned.
class Core : public ::testing::Test {
 protected:
  // Zero settle times keep start and stop from pausing.
  void SetUp() override { core.setSettleTimes(0, 0); }
  ZelSt Init(unsigned int tick_ms) { return core.init(ZelScheduler::Attr{50, -1}, tick_ms); }

  ZelScheduler core;
};

TEST_F(Core, InitAndStartRefuseBadStates) {
  CoutCapture capture;
  // Before init, start is refused, and so is a zero period; the core stays uninitialized, and each
  // refusal prints its own line.
  EXPECT_EQ(core.start().code, 300000);
  EXPECT_EQ(Init(0).code, 300000);
  EXPECT_FALSE(core.isInitialized());
  EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] Scheduler not initialized\n"));
  EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] Period cannot be 0\n"));
  EXPECT_EQ(core.stop().code, 100000) << "stop when not started changes nothing";
  // Adding a task needs an initialized core; before that, addTask throws rather than returning a
  // state.
  EXPECT_THROW(core.addTask([] {}, "early", 1, 0, -1), std::logic_error);
}

TEST_F(Core, TwoMillisecondTickRoundsDownAndRefusesShorterIntervals) {
  ASSERT_EQ(Init(2).code, 100000);
  {
    CoutCapture capture;
    // A 5 ms period on a 2 ms tick is rounded down to whole ticks: 5 / 2 = 2 ticks, that is 4 ms,
    // stored as the task's reload count.
    auto task = core.addTask([] {}, "five", 5, 0, -1);
    EXPECT_TRUE(Contains(capture.text(),
                         "[tavrel::Scheduler] Period should be N times of scheduler period, the input period 5 ms is "
                         "considered as 4 ms\n"))
        << capture.text();
    EXPECT_EQ(core.tasks().back().reload, 2u);
  }
  try {
    // A period shorter than the tick cannot round to even one tick, so it throws instead.
    core.addTask([] {}, "one", 1, 0, -1);
    ADD_FAILURE() << "1 ms accepted on a 2 ms tick";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "[tavrel::Scheduler] addTask: Task interval should be greater than scheduler interval [2 ms]");
  }
  EXPECT_NO_THROW(core.addTask([] {}, "two", 2, 0, -1)) << "equal to the tick is accepted";
}

TEST_F(Core, DuplicatePeriodicNamesRefusedRunOnceNamesMayRepeat) {
  ASSERT_EQ(Init(1).code, 100000);
  core.addTask([] {}, "StepTeleop[0]", 1, 0, -1);
  try {
    // The name clash is caught even though the period differs.
    core.addTask([] {}, "StepTeleop[0]", 2, 0, -1);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[tavrel::Scheduler] addTask: Task with the same name [StepTeleop[0]] already exists");
  }
  std::atomic<int> ran{0};
  auto once = [&] {
    ran.fetch_add(1);
    return _MakeZelState(kZelOk);
  };
  // Run-once tasks are added by thread attributes alone, without a period, and run at once; both
  // stay in tasks(), making three entries with the periodic one.
  core.addTask(once, PosixThread::Attr{"job", 0, -1});
  core.addTask(once, PosixThread::Attr{"job", 0, -1});
  EXPECT_TRUE(WaitFor([&] { return ran.load() == 2; })) << "run-once tasks start at once";
  EXPECT_EQ(core.tasks().size(), 3u);
}

// Which tick runs which task is the scheduler's promise, not when a task
// thread gets the processor: driven tick by tick from outside, every tick's
// runs are known exactly. An n-tick task runs on every n-th tick, counted from
// the tick that enabled it, also after a restart.
TEST_F(Core, TasksRunOnTheirMultipleOfTheTick) {
  ASSERT_EQ(core.init(ZelScheduler::Attr{50, -1}).code, 100000);
  std::atomic<int> fast{0};
  std::atomic<int> slow{0};
  core.addTask([&] { fast.fetch_add(1); }, "every", 1, 20, -1);
  core.addTask([&] { slow.fetch_add(1); }, "third", 3, 20, -1);
  auto runs_after = [&](int fast_runs, int slow_runs) {
    return WaitFor([&] { return fast.load() == fast_runs && slow.load() == slow_runs; });
  };
  ASSERT_EQ(core.start().code, 100000);
  // After each tick the 3-tick task has run tick / 3 times, so its runs fall on ticks 3, 6 and 9.
  for (int tick = 1; tick <= 9; ++tick) {
    core.timer()->onTimerSignal();
    ASSERT_TRUE(runs_after(tick, tick / 3)) << "tick " << tick << ": every " << fast.load() << ", third "
                                             << slow.load();
  }
  ASSERT_EQ(core.stop().code, 100000);
  core.timer()->onTimerSignal();  // stopped: no tick reaches the tasks
  ASSERT_EQ(core.start().code, 100000);
  // Counting starts again with the restart, so the 3-tick task runs on the third new tick, making
  // 4 runs after 12 counted ticks.
  for (int tick = 1; tick <= 3; ++tick) {
    core.timer()->onTimerSignal();
    ASSERT_TRUE(runs_after(9 + tick, 3 + tick / 3)) << "tick " << tick << " after the restart: every "
                                                    << fast.load() << ", third " << slow.load();
  }
  ASSERT_EQ(core.stop().code, 100000);
  EXPECT_TRUE(core.failedTasks().empty());
}

// The same on the internal 1 ms tick: once the tick is held off and the tasks
// have caught up, the 3 ms task has run exactly once for every three runs of
// the 1 ms task.
TEST_F(Core, InternalTickRunsTasksOnTheirMultipleAndNothingAfterStop) {
  ASSERT_EQ(Init(1).code, 100000);
  std::atomic<int> fast{0};
  std::atomic<int> slow{0};
  auto fast_task = core.addTask([&] { fast.fetch_add(1); }, "every", 1, 20, -1);
  auto slow_task = core.addTask([&] { slow.fetch_add(1); }, "third", 3, 20, -1);
  ASSERT_EQ(core.start().code, 100000);
  EXPECT_TRUE(core.isStarted());
  // 300 runs of the 1 ms task give the 3 ms task time to settle into its ratio before the tick is
  // held.
  ASSERT_TRUE(WaitFor([&] { return fast.load() >= 300; }));
  // Holding off the tick lets pending triggers drain; then the counts stop moving, and the 1:3
  // ratio can be compared exactly.
  core.timer()->disable();
  EXPECT_TRUE(WaitFor([&] {
    return fast_task->pendingTriggers() == 0 && slow_task->pendingTriggers() == 0 && slow.load() == fast.load() / 3;
  })) << "every " << fast.load() << ", third " << slow.load();
  ASSERT_EQ(core.stop().code, 100000);
  EXPECT_FALSE(core.isStarted());
  const int stopped_at = fast.load();
  // 10 ms is ten periods of the 1 ms tick, enough for a stray run to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fast.load(), stopped_at) << "nothing runs after stop";
  EXPECT_TRUE(core.failedTasks().empty());

  // A restart starts fresh threads that run again.
  ASSERT_EQ(core.start().code, 100000);
  EXPECT_TRUE(WaitFor([&] { return fast.load() >= stopped_at + 20; }));
  ASSERT_EQ(core.stop().code, 100000);
}

TEST_F(Core, FailedTaskIsReportedAndStopNamesIt) {
  ASSERT_EQ(Init(1).code, 100000);
  std::atomic<int> good{0};
  core.addTask([&] { good.fetch_add(1); }, "good", 1, 0, -1);
  // A callback that returns a fault state marks its task failed; failedTasks lists it by name
  // while the other task keeps running.
  core.addTask([] { return _MakeZelState(kZelFault); }, PosixThread::Attr{"bad", 0, -1}, 1);
  CoutCapture capture;
  ASSERT_EQ(core.start().code, 100000);
  ASSERT_TRUE(WaitFor([&] { return !core.failedTasks().empty(); }));
  EXPECT_EQ(core.failedTasks(), std::vector<std::string>{"bad"});
  ASSERT_TRUE(WaitFor([&] { return good.load() >= 20; })) << "the other task goes on";
  ASSERT_EQ(core.stop().code, 100000);
  // The failure is printed once when the callback fails, and again when stop finds the task
  // already ended.
  EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] Task [bad] stopped: its callback failed\n"));
  EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] Task [bad] had stopped after a failure\n"));
}

TEST_F(Core, FailedStartRollsBackTheTasksItStarted) {
  ASSERT_EQ(Init(1).code, 100000);
  std::atomic<int> ran{0};
  auto first = core.addTask([&] { ran.fetch_add(1); }, "first", 1, 0, -1);
  // Starting this task fails, so start must undo the tasks it had already started.
  auto broken = core.addTask([] {}, "broken", 1, 0, 4096);  // no such processor
  const int threads = tavrel::test::ThreadCount();
  CoutCapture capture;
  EXPECT_EQ(core.start().code, 300000);
  EXPECT_FALSE(core.isStarted());
  EXPECT_FALSE(first->isRunning());
  EXPECT_FALSE(broken->isRunning());
  // The thread count is unchanged and no callback ran, so the threads started before the failure
  // were joined.
  EXPECT_EQ(tavrel::test::ThreadCount(), threads);
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(Core, UninitAndSecondInitLeaveNothingRunning) {
  const int threads = tavrel::test::ThreadCount();
  ASSERT_EQ(Init(1).code, 100000);
  core.addTask([] {}, "a", 1, 0, -1);
  ASSERT_EQ(core.start().code, 100000);
  {
    CoutCapture capture;
    // A second init on a started core warns, then stops and drops every task, keeping only a new
    // tick thread.
    ASSERT_EQ(Init(1).code, 100000);
    EXPECT_TRUE(Contains(capture.text(), "Scheduler already initialized"));
  }
  EXPECT_TRUE(core.tasks().empty());
  EXPECT_FALSE(core.isStarted());
  EXPECT_EQ(tavrel::test::ThreadCount(), threads + 1) << "only the new tick thread";
  ASSERT_EQ(core.uninit().code, 100000);
  EXPECT_FALSE(core.isInitialized());
  EXPECT_FALSE(core.isStarted());
  // uninit on an uninitialized core still succeeds and changes nothing.
  EXPECT_EQ(core.uninit().code, 100000);
  EXPECT_EQ(tavrel::test::ThreadCount(), threads);
}

TEST_F(Core, AddingToAStartedCoreStartsTheTask) {
  ASSERT_EQ(Init(1).code, 100000);
  core.addTask([] {}, "first", 1, 0, -1);
  ASSERT_EQ(core.start().code, 100000);
  std::atomic<int> late{0};
  // A task added to a started core is started at once and runs on the running tick.
  core.addTask([&] { late.fetch_add(1); }, "late", 2, 0, -1);
  EXPECT_TRUE(WaitFor([&] { return late.load() >= 5; }));
  ASSERT_EQ(core.stop().code, 100000);
}

TEST_F(Core, ExternalTickSourceTriggersOnEachSignal) {
  ASSERT_EQ(core.init(ZelScheduler::Attr{50, -1}).code, 100000);
  std::atomic<int> ran{0};
  core.addTask([&] { ran.fetch_add(1); }, "ext", 1, 0, -1);
  // Before start the tick is disabled, so this signal runs nothing, and the count later ends at
  // exactly 5.
  core.timer()->onTimerSignal();  // not started: the tick is disabled
  ASSERT_EQ(core.start().code, 100000);
  for (int i = 0; i < 5; ++i) core.timer()->onTimerSignal();
  EXPECT_TRUE(WaitFor([&] { return ran.load() == 5; }));
  ASSERT_EQ(core.stop().code, 100000);
  EXPECT_FALSE(core.timer()->isRunning());
  EXPECT_EQ(ran.load(), 5);
}

TEST(CoreLifetime, DestructorJoinsEveryThread) {
  const int threads = tavrel::test::ThreadCount();
  std::atomic<int> ran{0};
  {
    ZelScheduler core;
    core.setSettleTimes(0, 0);
    ASSERT_EQ(core.init(ZelScheduler::Attr{50, -1}, 1).code, 100000);
    core.addTask([&] { ran.fetch_add(1); }, "a", 1, 0, -1);
    core.addTask([&] { ran.fetch_add(1); }, "b", 1, 0, -1);
    ASSERT_EQ(core.start().code, 100000);
    ASSERT_TRUE(WaitFor([&] { return ran.load() >= 10; }));
    // There is one tick thread plus one thread per task.
    EXPECT_EQ(tavrel::test::ThreadCount(), threads + 3);
  }
  // Leaving the scope destroys the started core, which must join all three threads.
  EXPECT_EQ(tavrel::test::ThreadCount(), threads);
}

}  // namespace
