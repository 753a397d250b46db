/*
 * Tests SchedulerTask and SchedulerTimerInternal. A SchedulerTask is a thread that waits on its
 * own semaphore and runs its callback once per trigger; SchedulerTimerInternal is a thread that
 * calls a tick callback each period while it is enabled. Gate holds a callback mid-cycle, so a
 * test can pile up triggers, request exit or restart at a known point. The tests follow the order
 * start, trigger, triggerExit, waitForExit. They check how pending triggers, failed results,
 * thrown exceptions and restarts affect the thread, along with latency statistics and a start with
 * no semaphore, produced by lowering the descriptor limit.
 */
#include "foundation/scheduler_task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/capture.h"
#include "common/text.h"
#include "common/threads.h"
#include "common/wait.h"
#include "tavrel/base/clock.h"

namespace {

using tavrel::base::_Clock_CurrentTime;
using tavrel::scheduler::PosixThread;
using tavrel::scheduler::SchedulerTask;
using tavrel::scheduler::SchedulerTimerInternal;
using tavrel::test::Contains;
using tavrel::test::CoutCapture;
using tavrel::test::WaitFor;

// A gate the callback can be held at.
class Gate {
 public:
  // Closing blocks only later calls to Pass; a callback already past the gate goes on.
  void Close() {
    std::lock_guard<std::mutex> l(m_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> l(m_);
      open_ = true;
    }
    // Notifying after the lock is released means woken waiters need not then block on the mutex.
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> l(m_);
    // The predicate form rechecks open_ after every wake-up, so a spurious wake-up does not let a
    // callback through.
    cv_.wait(l, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // The gate starts open, so callbacks pass until a test closes it.
  bool open_ = true;
};

TEST(SchedulerTask, PendingTriggersRunBackToBackAfterABlockedCycle) {
  Gate gate;
  std::atomic<int> cycles{0};
  SchedulerTask task(
      [&] {
        gate.Pass();
        cycles.fetch_add(1);
        return _MakeZelState(kZelOk);
      },
      PosixThread::Attr{"blocked", 0, -1}, SchedulerTask::kPeriodic);
  ASSERT_EQ(task.start().code, 100000);
  gate.Close();
  task.trigger(_Clock_CurrentTime());
  // Zero pending means the thread has taken the first trigger and is now blocked at the gate.
  ASSERT_TRUE(WaitFor([&] { return task.pendingTriggers() == 0; }));  // inside the blocked cycle
  // While the cycle is held, these five posts only add to the pending count.
  for (int i = 0; i < 5; ++i) task.trigger(_Clock_CurrentTime());
  EXPECT_EQ(cycles.load(), 0);
  gate.Open();
  // Six cycles: the blocked one plus the five queued, run back to back and not merged into one.
  EXPECT_TRUE(WaitFor([&] { return cycles.load() == 6; }));
  task.triggerExit();
  ASSERT_EQ(task.waitForExit().code, 100000);
  EXPECT_EQ(cycles.load(), 6);
  // Each cycle records one latency sample and one time-cost sample, six of each.
  EXPECT_EQ(task.latency().count(), 6u);
  EXPECT_EQ(task.timeCost().count(), 6u);
  EXPECT_FALSE(task.isRunning());
}

TEST(SchedulerTask, StartTwiceKeepsOneThreadAndRunOnceRefusesTriggers) {
  SchedulerTask task([] { return _MakeZelState(kZelOk); }, PosixThread::Attr{"twice", 0, -1},
                     SchedulerTask::kPeriodic);
  const int before = tavrel::test::ThreadCount();
  ASSERT_EQ(task.start().code, 100000);
  EXPECT_EQ(task.start().code, 100000);
  // The second start reports success but adds no thread.
  EXPECT_EQ(tavrel::test::ThreadCount(), before + 1);
  EXPECT_EQ(task.state(), SchedulerTask::kRunning);
  task.triggerExit();
  // triggerExit only requests the stop; the state changes at once, while the thread ends in
  // waitForExit.
  EXPECT_EQ(task.state(), SchedulerTask::kStopRequested);
  EXPECT_EQ(task.waitForExit().code, 100000);

  SchedulerTask once([] { return _MakeZelState(kZelOk); }, "once", SchedulerTask::kRunOnce);
  CoutCapture capture;
  // A run-once task refuses triggers with a nonzero code and a message.
  EXPECT_EQ(once.trigger(0.0).code, 300000);
  EXPECT_TRUE(Contains(capture.text(), "[Scheduler] Periodic task is not allowed under current configuration\n"));
}

TEST(SchedulerTask, NegativeLatencyIsWarnedAndStillRecorded) {
  std::atomic<int> cycles{0};
  SchedulerTask task(
      [&] {
        cycles.fetch_add(1);
        return _MakeZelState(kZelOk);
      },
      PosixThread::Attr{"neg", 0, -1}, SchedulerTask::kPeriodic);
  ASSERT_EQ(task.start().code, 100000);
  CoutCapture capture;
  // Stamped 10 s ahead, the first cycle's latency is a little above -10 s and prints with the -9.9
  // prefix.
  task.trigger(_Clock_CurrentTime() + 10.0);  // a trigger stamped in the future
  ASSERT_TRUE(WaitFor([&] { return cycles.load() == 1; }));
  task.trigger(_Clock_CurrentTime());
  ASSERT_TRUE(WaitFor([&] { return cycles.load() == 2; }));
  task.triggerExit();
  task.waitForExit();
  const std::string out = capture.text();
  EXPECT_TRUE(Contains(out, "Current latency is negative: -9.9")) << out;
  // The search resumes after the first hit, so any second warning would fail the check; the second
  // trigger is stamped with the current time.
  EXPECT_EQ(out.find("Current latency is negative", out.find("negative") + 1), std::string::npos)
      << "only the first cycle warns";
  // The negative sample is kept in the statistics, not dropped.
  EXPECT_LT(task.latency().min(), -9.0);
}

TEST(SchedulerTask, FailedCallbackEndsThreadAndIsReported) {
  // Only exactly 100000 counts as success; the warning code ends the task.
  std::atomic<int> cycles{0};
  SchedulerTask task(
      [&] {
        cycles.fetch_add(1);
        return _MakeZelState(kZelWarning);
      },
      PosixThread::Attr{"fails", 0, -1}, SchedulerTask::kPeriodic);
  ASSERT_EQ(task.start().code, 100000);
  CoutCapture capture;
  task.trigger(_Clock_CurrentTime());
  // One failing cycle ends the thread without any exit request.
  ASSERT_TRUE(WaitFor([&] { return !task.isRunning(); }));
  EXPECT_TRUE(task.failed());
  EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] Task [fails] stopped: its callback failed\n"));
  // The post reaches the semaphore, but no thread takes it, so the count stays at 1.
  task.trigger(_Clock_CurrentTime());  // nobody waits any more
  EXPECT_EQ(cycles.load(), 1);
  // A restart joins the ended thread, drops the pending post and clears the flag.
  ASSERT_EQ(task.start().code, 100000);
  EXPECT_FALSE(task.failed());
  // 20 ms without a new cycle shows that the post made before the restart was dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cycles.load(), 1);
  task.triggerExit();
  EXPECT_EQ(task.waitForExit().code, 100000);
}

TEST(SchedulerTask, ThrowingCallbackFailsTheTaskInsteadOfEndingTheProcess) {
  struct Case {
    const char* what;
    std::function<ZelSt()> callback;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"standard exception", []() -> ZelSt { throw std::runtime_error("step broke"); },
       "[tavrel::Scheduler] Task [throws] callback threw: step broke\n"},
      {"anything else", []() -> ZelSt { throw 42; },
       "[tavrel::Scheduler] Task [throws] callback threw an unknown exception\n"},
  };
  for (const Case& c : cases) {
    // For each case the callback is wrapped in a fresh std::function. The throw must be caught on
    // the task thread, logged with its message or as unknown, and turned into a failure.
    SchedulerTask task(std::function<ZelSt()>(c.callback), PosixThread::Attr{"throws", 0, -1},
                       SchedulerTask::kPeriodic);
    ASSERT_EQ(task.start().code, 100000) << c.what;
    CoutCapture capture;
    task.trigger(_Clock_CurrentTime());
    ASSERT_TRUE(WaitFor([&] { return !task.isRunning(); })) << c.what;
    EXPECT_TRUE(task.failed()) << c.what;
    EXPECT_TRUE(Contains(capture.text(), c.line)) << c.what << ": " << capture.text();
    EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] Task [throws] stopped: its callback failed\n"))
        << c.what;
    task.triggerExit();
    task.waitForExit();
  }
}

TEST(SchedulerTask, RestartDropsStalePostsAndStopIsCooperative) {
  std::atomic<int> cycles{0};
  std::atomic<bool> in_callback{false};
  Gate gate;
  SchedulerTask task(
      [&] {
        in_callback = true;
        gate.Pass();
        cycles.fetch_add(1);
        in_callback = false;
        return _MakeZelState(kZelOk);
      },
      PosixThread::Attr{"coop", 0, -1}, SchedulerTask::kPeriodic);
  ASSERT_EQ(task.start().code, 100000);
  gate.Close();
  task.trigger(_Clock_CurrentTime());
  // The test waits until the thread is inside the callback, so the exit request arrives mid-cycle.
  ASSERT_TRUE(WaitFor([&] { return in_callback.load(); }));
  // A stop request while the callback runs lets the cycle finish.
  task.triggerExit();
  // Posted after the exit request, these triggers must not run.
  for (int i = 0; i < 4; ++i) task.trigger(_Clock_CurrentTime());
  gate.Open();
  ASSERT_EQ(task.waitForExit().code, 100000);
  EXPECT_EQ(cycles.load(), 1);
  // They stay counted as pending after the thread ends.
  EXPECT_GT(task.pendingTriggers(), 0);

  ASSERT_EQ(task.start().code, 100000);
  // start clears the pending count, so the four old posts cause no burst.
  EXPECT_EQ(task.pendingTriggers(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cycles.load(), 1) << "no stale burst after a restart";
  task.trigger(_Clock_CurrentTime());
  EXPECT_TRUE(WaitFor([&] { return cycles.load() == 2; }));
  task.triggerExit();
  task.waitForExit();
}

TEST(SchedulerTask, SameTaskNameGetsDistinctSemaphores) {
  SchedulerTask a([] { return _MakeZelState(kZelOk); }, "StepTeleop[0]", SchedulerTask::kPeriodic);
  SchedulerTask b([] { return _MakeZelState(kZelOk); }, "StepTeleop[0]", SchedulerTask::kPeriodic);
  // Each object gets its own semaphore name even when task names are equal, so triggers for a stay
  // with a, as the pending counts below show.
  EXPECT_NE(a.semaphoreName(), b.semaphoreName());
  EXPECT_EQ(a.name(), "StepTeleop[0]");
  // Triggering a task that was never started is accepted and raises only its own pending count.
  a.trigger(0.0);
  EXPECT_EQ(a.pendingTriggers(), 1);
  EXPECT_EQ(b.pendingTriggers(), 0);
}

// Runs `fn` while the process may not open one more file descriptor.
template <typename Fn>
void WithNoFreeFileDescriptor(Fn fn) {
  // The old limits are saved so they can be restored after fn.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // open returns the lowest free descriptor number, and closing it again leaves that number free.
  const int lowest_free = open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = old;
  // A soft limit equal to that number forbids any descriptor at or above it, and every number
  // below it is in use, so the next open fails.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  fn();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

TEST(SchedulerTask, PeriodicTaskWithoutItsSemaphoreRefusesToStart) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build's type checks open a pipe to probe memory; with no
  // descriptor left they report every virtual call as a fault.
  GTEST_SKIP() << "needs a process without free file descriptors";
#endif
  CoutCapture capture;
  std::unique_ptr<SchedulerTask> task;
  WithNoFreeFileDescriptor([&] {
    // The task is built under the tight limit, so its semaphore cannot be opened.
    task = std::make_unique<SchedulerTask>([] { return _MakeZelState(kZelOk); },
                                           PosixThread::Attr{"nosem", 0, -1}, SchedulerTask::kPeriodic);
  });
  ASSERT_TRUE(task);
  // Started anyway, it would fail its first wait, and its first trigger would
  // end the tick thread of every other task of the scheduler.
  EXPECT_EQ(task->start().code, 300000);
  // start refuses before any thread exists: there is nothing to join, and the state stays
  // kCreated.
  EXPECT_FALSE(task->joinable());
  EXPECT_FALSE(task->isRunning());
  EXPECT_EQ(task->state(), SchedulerTask::kCreated);
  EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] Task [nosem] cannot start: its semaphore is not open\n"))
      << capture.text();
}

TEST(SchedulerTimer, KeepsTickingWhileDisabledAndStopsAfterAFailedTick) {
  std::atomic<int> ticks{0};
  std::atomic<bool> fail{false};
  SchedulerTimerInternal timer(
      [&] {
        ticks.fetch_add(1);
        return _MakeZelState(fail.load() ? kZelFault : kZelOk);
      },
      PosixThread::Attr{"Timer", 0, -1}, 1);
  // init starts the tick thread with the tick disabled.
  ASSERT_EQ(timer.init().code, 100000);
  EXPECT_TRUE(timer.isRunning());
  // Disabled: the thread goes on ticking (its deadline advances) but calls nothing.
  ASSERT_TRUE(WaitFor([&] { return timer.tickDeadline() > 0; }));
  const double first_deadline = timer.tickDeadline();
  // A rise of 0.0195 s is about 20 periods of 1 ms with a little slack, while the callback count
  // stays at 0.
  ASSERT_TRUE(WaitFor([&] { return timer.tickDeadline() >= first_deadline + 0.0195; }));
  EXPECT_EQ(ticks.load(), 0);
  timer.enable();
  ASSERT_TRUE(WaitFor([&] { return ticks.load() >= 20; }));
  timer.disable();
  const int after_disable = ticks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Once disable returns, no tick may still be in flight, so the count is frozen at once.
  EXPECT_EQ(ticks.load(), after_disable) << "no tick runs after disable returns";

  CoutCapture capture;
  // From here on each tick returns a fault state; the first tick after enable ends the thread and
  // sets failed.
  fail = true;
  timer.enable();
  ASSERT_TRUE(WaitFor([&] { return !timer.isRunning(); }));
  EXPECT_TRUE(timer.failed());
  EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] Timer stopped: the tick callback failed\n"));
  // uninit still succeeds on a timer whose thread has already ended.
  EXPECT_EQ(timer.uninit().code, 100000);
}

TEST(SchedulerTimer, SecondInitLeavesOneTickThread) {
  const int before = tavrel::test::ThreadCount();
  {
    SchedulerTimerInternal timer([] { return _MakeZelState(kZelOk); }, PosixThread::Attr{"Timer", 0, -1}, 1);
    ASSERT_EQ(timer.init().code, 100000);
    // The second init keeps the existing thread rather than starting another.
    ASSERT_EQ(timer.init().code, 100000);
    EXPECT_EQ(tavrel::test::ThreadCount(), before + 1);
  }
  // The destructor joins the tick thread.
  EXPECT_EQ(tavrel::test::ThreadCount(), before);
}

}  // namespace
