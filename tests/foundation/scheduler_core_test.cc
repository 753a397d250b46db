#include "foundation/scheduler_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/capture.h"

namespace {

using tavrel::scheduler::PosixThread;
using tavrel::scheduler::ZelScheduler;
using tavrel_test::Contains;
using tavrel_test::CoutCapture;
using tavrel_test::WaitUntil;

// A core without the settling pauses, its tick thread unpinned.
class Core : public ::testing::Test {
 protected:
  void SetUp() override { core.setSettleTimes(0, 0); }
  ZelSt Init(unsigned int tick_ms) { return core.init(ZelScheduler::Attr{50, -1}, tick_ms); }

  ZelScheduler core;
};

TEST_F(Core, InitAndStartRefuseBadStates) {
  CoutCapture capture;
  EXPECT_EQ(core.start().code, 300000);
  EXPECT_EQ(Init(0).code, 300000);
  EXPECT_FALSE(core.isInitialized());
  EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] Scheduler not initialized\n"));
  EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] Period cannot be 0\n"));
  EXPECT_EQ(core.stop().code, 100000) << "stop when not started changes nothing";
  EXPECT_THROW(core.addTask([] {}, "early", 1, 0, -1), std::logic_error);
}

TEST_F(Core, TwoMillisecondTickRoundsDownAndRefusesShorterIntervals) {
  ASSERT_EQ(Init(2).code, 100000);
  {
    CoutCapture capture;
    auto task = core.addTask([] {}, "five", 5, 0, -1);
    EXPECT_TRUE(Contains(capture.text(),
                         "[tavrel::Scheduler] Period should be N times of scheduler period, the input period 5 ms is "
                         "considered as 4 ms\n"))
        << capture.text();
    EXPECT_EQ(core.tasks().back().reload, 2u);
  }
  try {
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
  core.addTask(once, PosixThread::Attr{"job", 0, -1});
  core.addTask(once, PosixThread::Attr{"job", 0, -1});
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 2; })) << "run-once tasks start at once";
  EXPECT_EQ(core.tasks().size(), 3u);
}

TEST_F(Core, TasksRunOnTheirMultipleOfTheTick) {
  ASSERT_EQ(Init(1).code, 100000);
  std::atomic<int> fast{0};
  std::atomic<int> slow{0};
  // Tick deadlines seen by each task at its first wake-up (task threads write,
  // the test reads after stop joined them).
  double fast_first = 0;
  double slow_first = 0;
  std::shared_ptr<tavrel::scheduler::SchedulerTask> fast_task;
  std::shared_ptr<tavrel::scheduler::SchedulerTask> slow_task;
  fast_task = core.addTask(
      [&] {
        if (fast.fetch_add(1) == 0) fast_first = fast_task->latency().wakeDeadline;
      },
      "every", 1, 20, -1);
  slow_task = core.addTask(
      [&] {
        if (slow.fetch_add(1) == 0) slow_first = slow_task->latency().wakeDeadline;
      },
      "third", 3, 20, -1);
  ASSERT_EQ(core.start().code, 100000);
  EXPECT_TRUE(core.isStarted());
  ASSERT_TRUE(WaitUntil([&] { return fast.load() >= 300; }));
  ASSERT_EQ(core.stop().code, 100000);
  EXPECT_FALSE(core.isStarted());
  // Both count from the enabling tick: the 3 ms task first runs on the third.
  EXPECT_NEAR(slow_first - fast_first, 0.002, 1e-6);
  EXPECT_NEAR(fast.load(), 3 * slow.load(), 5.0);
  const int stopped_at = fast.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fast.load(), stopped_at) << "nothing runs after stop";
  EXPECT_TRUE(core.failedTasks().empty());

  // A restart starts fresh threads and no burst of stale cycles.
  ASSERT_EQ(core.start().code, 100000);
  EXPECT_TRUE(WaitUntil([&] { return fast.load() >= stopped_at + 20; }));
  ASSERT_EQ(core.stop().code, 100000);
}

TEST_F(Core, FailedTaskIsReportedAndStopNamesIt) {
  ASSERT_EQ(Init(1).code, 100000);
  std::atomic<int> good{0};
  core.addTask([&] { good.fetch_add(1); }, "good", 1, 0, -1);
  core.addTask([] { return _MakeZelState(kZelFault); }, PosixThread::Attr{"bad", 0, -1}, 1);
  CoutCapture capture;
  ASSERT_EQ(core.start().code, 100000);
  ASSERT_TRUE(WaitUntil([&] { return !core.failedTasks().empty(); }));
  EXPECT_EQ(core.failedTasks(), std::vector<std::string>{"bad"});
  ASSERT_TRUE(WaitUntil([&] { return good.load() >= 20; })) << "the other task goes on";
  ASSERT_EQ(core.stop().code, 100000);
  EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] Task [bad] stopped: its callback failed\n"));
  EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] Task [bad] had stopped after a failure\n"));
}

TEST_F(Core, FailedStartRollsBackTheTasksItStarted) {
  ASSERT_EQ(Init(1).code, 100000);
  std::atomic<int> ran{0};
  auto first = core.addTask([&] { ran.fetch_add(1); }, "first", 1, 0, -1);
  auto broken = core.addTask([] {}, "broken", 1, 0, 4096);  // no such processor
  const int threads = tavrel_test::ThreadCount();
  CoutCapture capture;
  EXPECT_EQ(core.start().code, 300000);
  EXPECT_FALSE(core.isStarted());
  EXPECT_FALSE(first->isRunning());
  EXPECT_FALSE(broken->isRunning());
  EXPECT_EQ(tavrel_test::ThreadCount(), threads);
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(Core, UninitAndSecondInitLeaveNothingRunning) {
  const int threads = tavrel_test::ThreadCount();
  ASSERT_EQ(Init(1).code, 100000);
  core.addTask([] {}, "a", 1, 0, -1);
  ASSERT_EQ(core.start().code, 100000);
  {
    CoutCapture capture;
    ASSERT_EQ(Init(1).code, 100000);
    EXPECT_TRUE(Contains(capture.text(), "Scheduler already initialized"));
  }
  EXPECT_TRUE(core.tasks().empty());
  EXPECT_FALSE(core.isStarted());
  EXPECT_EQ(tavrel_test::ThreadCount(), threads + 1) << "only the new tick thread";
  ASSERT_EQ(core.uninit().code, 100000);
  EXPECT_FALSE(core.isInitialized());
  EXPECT_FALSE(core.isStarted());
  EXPECT_EQ(core.uninit().code, 100000);
  EXPECT_EQ(tavrel_test::ThreadCount(), threads);
}

TEST_F(Core, AddingToAStartedCoreStartsTheTask) {
  ASSERT_EQ(Init(1).code, 100000);
  core.addTask([] {}, "first", 1, 0, -1);
  ASSERT_EQ(core.start().code, 100000);
  std::atomic<int> late{0};
  core.addTask([&] { late.fetch_add(1); }, "late", 2, 0, -1);
  EXPECT_TRUE(WaitUntil([&] { return late.load() >= 5; }));
  ASSERT_EQ(core.stop().code, 100000);
}

TEST_F(Core, ExternalTickSourceTriggersOnEachSignal) {
  ASSERT_EQ(core.init(ZelScheduler::Attr{50, -1}).code, 100000);
  std::atomic<int> ran{0};
  core.addTask([&] { ran.fetch_add(1); }, "ext", 1, 0, -1);
  core.timer()->onTimerSignal();  // not started: the tick is disabled
  ASSERT_EQ(core.start().code, 100000);
  for (int i = 0; i < 5; ++i) core.timer()->onTimerSignal();
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 5; }));
  ASSERT_EQ(core.stop().code, 100000);
  EXPECT_FALSE(core.timer()->isRunning());
  EXPECT_EQ(ran.load(), 5);
}

TEST(CoreLifetime, DestructorJoinsEveryThread) {
  const int threads = tavrel_test::ThreadCount();
  std::atomic<int> ran{0};
  {
    ZelScheduler core;
    core.setSettleTimes(0, 0);
    ASSERT_EQ(core.init(ZelScheduler::Attr{50, -1}, 1).code, 100000);
    core.addTask([&] { ran.fetch_add(1); }, "a", 1, 0, -1);
    core.addTask([&] { ran.fetch_add(1); }, "b", 1, 0, -1);
    ASSERT_EQ(core.start().code, 100000);
    ASSERT_TRUE(WaitUntil([&] { return ran.load() >= 10; }));
    EXPECT_EQ(tavrel_test::ThreadCount(), threads + 3);
  }
  EXPECT_EQ(tavrel_test::ThreadCount(), threads);
}

}  // namespace
