/*
 * Tests the scheduler's public behaviour: its priority range, its debug log lines, the order in
 * which AddTask checks its arguments, and the Start/Stop lifecycle. The argument checks share one
 * scheduler that is built once per suite, so tasks they add build up across tests and every task
 * name must be unique. The lifecycle test builds its own scheduler because it starts, restarts and
 * stops it. Errors are matched by their full text and by exception type: std::invalid_argument for
 * bad arguments and std::logic_error for calls made in the wrong state.
 */
#include "tavrel/mox/scheduler.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/capture.h"
#include "common/text.h"
#include "common/wait.h"

namespace {

using tavrel::mox::Scheduler;
using tavrel::test::Contains;
using tavrel::test::LogCapture;
using tavrel::test::WaitFor;

// The one text every refused priority must produce; several cases below compare against it.
std::string PriorityText() {
  return "[tavrel::mox::Scheduler::AddTask] Priority must be [1\xE2\x80\x93" "98] for real-time scheduling, or [0] "
         "for non-real-time scheduling";
}

// One scheduler shared by the argument checks: building one takes 2 s.
class PublicScheduler : public ::testing::Test {
 protected:
  // The capture exists before the scheduler, so the constructor's log lines are recorded;
  // init_log_ takes a copy of them before later AddTask lines are appended to the same capture.
  static void SetUpTestSuite() {
    capture_ = new LogCapture(spdlog::level::debug);
    scheduler_ = new Scheduler();
    init_log_ = capture_->text();
  }
  // Deletion runs in the reverse order of construction, so the capture outlives the scheduler.
  static void TearDownTestSuite() {
    delete scheduler_;
    delete capture_;
  }
  static Scheduler* scheduler_;
  static LogCapture* capture_;
  // The captured log text as it stood right after the shared scheduler was built.
  static std::string init_log_;
};
Scheduler* PublicScheduler::scheduler_ = nullptr;
LogCapture* PublicScheduler::capture_ = nullptr;
std::string PublicScheduler::init_log_;

TEST_F(PublicScheduler, PriorityRangeAndDebugLines) {
  // The expected range of 1 to 98 sits one below the system's SCHED_FIFO maximum of 99, so the
  // test stops here on a system with a different maximum.
  ASSERT_EQ(sched_get_priority_max(SCHED_FIFO), 99);
  EXPECT_EQ(scheduler_->max_priority(), 98);
  EXPECT_EQ(scheduler_->min_priority(), 1);
  EXPECT_TRUE(Contains(init_log_, "[tavrel::mox::Scheduler] Initializing scheduler ...\n"));
  EXPECT_TRUE(Contains(init_log_, "[tavrel::mox::Scheduler] Initialization complete\n"));
  // The interval (7), priority (0) and CPU (2) must appear in the debug line in that order.
  scheduler_->AddTask([] {}, "logged", 7, 0, 2);
  EXPECT_TRUE(Contains(capture_->text(),
                       "[tavrel::mox::Scheduler::AddTask] Added task [logged] (Interval: 7ms | Priority: 0 | CPU "
                       "affinity: 2)\n"));
  // At info level, debug lines are dropped. The level is set back afterwards because EXPECT
  // failures do not return, so later tests still see debug output.
  spdlog::set_level(spdlog::level::info);
  scheduler_->AddTask([] {}, "quiet", 1, 0, -1);
  EXPECT_FALSE(Contains(capture_->text(), "[quiet]")) << "debug lines only at debug level";
  spdlog::set_level(spdlog::level::debug);
}

TEST_F(PublicScheduler, ArgumentsAreCheckedInOrder) {
  struct Case {
    const char* what;
    int interval;
    int priority;
    int cpu;
    std::string error;  // empty: accepted
  };
  // The accepted cases mark the edges: priority 0 and 1 to 98, and CPU 2. The refused cases also
  // show the order of the checks: with interval 0 and priority 500, the priority text wins, so
  // priority is checked before interval, and CPU is checked after both.
  const std::vector<Case> cases = {
      {"priority 0", 1, 0, -1, ""},
      {"priority 1", 1, 1, -1, ""},
      {"priority 98", 1, 98, -1, ""},
      {"cpu 2", 1, 0, 2, ""},
      {"priority 99", 1, 99, -1, PriorityText()},
      {"priority -1", 1, -1, -1, PriorityText()},
      {"priority before interval", 0, 500, -1, PriorityText()},
      {"interval 0", 0, 0, -1, "[tavrel::mox::Scheduler::AddTask] Interval cannot be smaller than [1 ms]"},
      {"cpu -2", 1, 0, -2, "[tavrel::mox::Scheduler::AddTask] CPU affinity cannot be smaller than [-1]"},
      {"cpu 0", 1, 0, 0, "[tavrel::mox::Scheduler::AddTask] CPU affinity cannot be set to 0 or 1"},
      {"cpu 1", 1, 0, 1, "[tavrel::mox::Scheduler::AddTask] CPU affinity cannot be set to 0 or 1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const uint64_t before = scheduler_->num_tasks();
    // The names run check-0, check-1 and so on, so none clashes inside the shared scheduler.
    // check-0 is accepted by the first case and is reused below as the duplicate.
    const std::string name = std::string("check-") + std::to_string(n++);
    try {
      scheduler_->AddTask([] {}, name, c.interval, c.priority, c.cpu);
      EXPECT_TRUE(c.error.empty()) << c.what << " was accepted";
      // An accepted task adds exactly one to the count. A refused one leaves the count unchanged.
      EXPECT_EQ(scheduler_->num_tasks(), before + 1) << c.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
      EXPECT_EQ(scheduler_->num_tasks(), before) << c.what;
    }
  }
  const uint64_t before = scheduler_->num_tasks();
  try {
    // check-0 already exists from the first case, so this call must be refused as a duplicate even
    // though its arguments are valid.
    scheduler_->AddTask([] {}, "check-0", 1, 0, -1);
    ADD_FAILURE() << "duplicate accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[tavrel::Scheduler] addTask: Task with the same name [check-0] already exists");
  }
  EXPECT_EQ(scheduler_->num_tasks(), before);
  try {
    // nullptr becomes an empty std::function, which AddTask refuses.
    scheduler_->AddTask(nullptr, "empty", 1, 0, -1);
    ADD_FAILURE() << "empty callback accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[tavrel::mox::Scheduler::AddTask] Task callback is empty");
  }
}

// Uses its own scheduler, so starting and stopping does not touch the shared one.
TEST(PublicSchedulerLifecycle, StartStopRestartAndStateErrors) {
  Scheduler s;
  try {
    // Stop before any Start is a state error, not a silent no-op.
    s.Stop();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[tavrel::mox::Scheduler::Stop] Tasks not started");
  }
  std::atomic<int> cycles{0};
  s.AddTask([&] { cycles.fetch_add(1); }, "StepTeleop[0]", 1, s.max_priority(), -1);
  s.Start();
  // At a 1 ms interval, 200 cycles take about 200 ms of running.
  EXPECT_TRUE(WaitFor([&] { return cycles.load() >= 200; }));
  try {
    // Both the interval and the priority are invalid, yet the state error is reported, so the
    // started state is checked before any argument.
    s.AddTask([] {}, "late", 0, 500, -1);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[tavrel::mox::Scheduler::AddTask] Scheduler already started");
  }
  s.Start();  // a second Start is allowed and keeps the task ticking
  const int after_second_start = cycles.load();
  EXPECT_TRUE(WaitFor([&] { return cycles.load() >= after_second_start + 50; }));
  s.Stop();
  const int stopped_at = cycles.load();
  // At 1 ms per cycle, 20 ms would give about 20 more cycles. An unchanged count shows the task no
  // longer runs once Stop returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cycles.load(), stopped_at);
  try {
    // Stop puts the scheduler back to not started, so a second Stop fails the same way as the
    // first.
    s.Stop();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[tavrel::mox::Scheduler::Stop] Tasks not started");
  }
  EXPECT_TRUE(s.failed_tasks().empty());
  // The refused "late" task was never added, so only the one task remains.
  EXPECT_EQ(s.num_tasks(), 1u);
}

}  // namespace
