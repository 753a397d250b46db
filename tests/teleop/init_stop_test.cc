// The hand-over between an Init and a Stop from another thread, without
// robots: which stops end a run, that the run's waits end at once, and that
// a stop's own work comes after the run's step under way and before the
// run's next.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "teleop/init_stop.h"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using qov_client::InitStop;

// What each side did, in the order it happened.
class Events {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(InitStop, OnlyAStopOfOneOfItsPairsAskedAfterBeginEndsARun) {
  const struct {
    const char* name;
    uint32_t run_pairs, stop_pairs;
    bool ends;
  } cases[] = {
      {"a stop of its pair", 0b01, 0b01, true},
      {"a stop of every pair", 0b10, 0b11, true},
      {"a stop of one of its two pairs", 0b11, 0b10, true},
      {"a stop of another pair", 0b01, 0b10, false},
      {"a run over no pair", 0b00, 0b11, false},
  };
  const auto wait = kWaitLimit * kSlowBuild;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitStop gate;
    std::atomic<bool> stop_returned{false}, ended_init{false};
    std::thread stopper;
    {
      InitStop::Run run = gate.Begin(c.run_pairs);
      stopper = std::thread([&] {
        {
          const InitStop::Hold hold = gate.Ask(c.stop_pairs);
          ended_init = hold.ended_init(0) || hold.ended_init(1);
        }
        stop_returned = true;
      });
      // The run waits with the lock let go until the stop ends the wait, or
      // has come and gone without ending it.
      bool stopped = false;
      EXPECT_TRUE(WaitFor([&] { return (stopped = !run.Pause(10ms)) || stop_returned; }, wait));
      EXPECT_EQ(stopped, c.ends);
      EXPECT_EQ(run.stop_asked(), c.ends);
      if (c.ends) {
        EXPECT_FALSE(run.Pause(wait));  // once asked, every wait ends at once
        EXPECT_FALSE(stop_returned);    // a stop that ends a run returns once the run is gone
      }
    }
    stopper.join();
    EXPECT_EQ(ended_init, c.ends);
  }
}

TEST(InitStop, AStopAskedBeforeBeginDoesNotEndTheRun) {
  InitStop gate;
  {
    const InitStop::Hold hold = gate.Ask(0b11);  // no run: it neither waits nor ends one
    EXPECT_FALSE(hold.ended_init(0) || hold.ended_init(1));
  }
  InitStop::Run run = gate.Begin(0b11);
  EXPECT_FALSE(run.stop_asked());
  EXPECT_TRUE(run.Pause(1ms));
}

// Stop's work waits for the run's step under way, and Stop returns only
// once the run has ended. The run sees the stop at its next look: before
// its wait (it ends at once, then Stop works) or in its wait (Stop works,
// then the run ends); both are cases.
TEST(InitStop, AStopComesBetweenTheRunsStepsAndReturnsOnceTheRunHasEnded) {
  const auto wait = kWaitLimit * kSlowBuild;
  for (bool asked_in_the_wait : {false, true}) {
    SCOPED_TRACE(asked_in_the_wait ? "asked while the run waits" : "asked during the run's step");
    InitStop gate;
    Events events;
    std::atomic<bool> step_over{false};
    std::thread stopper;
    {
      InitStop::Run run = gate.Begin(0b01);
      stopper = std::thread([&] {
        while (asked_in_the_wait && !step_over) std::this_thread::yield();
        {
          const InitStop::Hold hold = gate.Ask(0b01);
          events.Add("robots stopped");
        }
        events.Add("stop returns");
      });
      if (!asked_in_the_wait) {
        // Asked, but held off while the step goes on.
        EXPECT_TRUE(WaitFor([&] { return run.stop_asked(); }, wait));
      }
      events.Add("step ends");
      step_over = true;
      // A wait that would outlast the test: only the stop ends it.
      EXPECT_FALSE(run.Pause(10 * wait));
      events.Add("run ends");
    }
    stopper.join();
    const std::vector<std::string> all = events.All();
    const auto at = [&](const char* event) { return std::find(all.begin(), all.end(), event) - all.begin(); };
    ASSERT_EQ(all.size(), 4u);
    EXPECT_LT(at("step ends"), at("robots stopped"));
    EXPECT_LT(at("run ends"), at("stop returns"));
  }
}

}  // namespace
}  // namespace tavrel::test
