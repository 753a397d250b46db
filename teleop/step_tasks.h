// The 1 ms step tasks of the teleoperation classes: one task per robot or
// pair, "StepTeleop[i]", at the scheduler's top priority minus i, no
// processor affinity. `running` says whether the tasks run, so they are
// stopped once only (the scheduler refuses a second stop). The joint and
// device classes run them between Start and Stop, the transparent classes
// from construction to destruction.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include <tavrel/mox/scheduler.h>

#include "teleop/contained_cycle.h"

namespace tavrel {
namespace qov_client {

inline void StopStepTasks(std::unique_ptr<mox::Scheduler>& scheduler, bool& running) {
  if (scheduler && running) {
    running = false;
    scheduler->Stop();
  }
}

// Stops and destroys the old scheduler before a new one runs `count` tasks,
// task i calling step(i): two loops never drive the same robots.
template <typename Step>
void StartStepTasks(std::unique_ptr<mox::Scheduler>& scheduler, bool& running, unsigned int count, Step step) {
  StopStepTasks(scheduler, running);
  scheduler.reset();
  scheduler = std::make_unique<mox::Scheduler>();
  for (unsigned int i = 0; i < count; ++i) {
    scheduler->AddTask([step, i] { step(i); }, "StepTeleop[" + std::to_string(i) + "]", 1,
                       scheduler->max_priority() - static_cast<int>(i), -1);
  }
  scheduler->Start();
  running = true;
}

// Runs one step of a teardown: what it raises is logged at error level under
// `tag` (the text after its own tag) and the teardown goes on.
template <typename Fn>
void RunTeardownStep(const std::string& tag, Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    spdlog::error("{}{}", tag, AfterTag(e.what()));
  } catch (...) {
    spdlog::error("{} Unknown exception", tag);
  }
}

// Teardown of the transparent classes: every pair stopped (stop_pair(i)),
// the stop line under `stop_tag` when a pair was still started before its
// stop (pair_started(i); after the class's own Stop the line was said
// already), then the tasks, and the exit line; a failure of one step is
// logged and the others still run.
template <typename PairStarted, typename StopPair>
void StopPairsThenTasks(const std::string& tag, const std::string& stop_tag, std::size_t count,
                        PairStarted pair_started, StopPair stop_pair, std::unique_ptr<mox::Scheduler>& scheduler,
                        bool& running) noexcept {
  bool stopped_a_loop = false;
  for (std::size_t i = 0; i < count; ++i) {
    RunTeardownStep(tag, [&] {
      if (pair_started(i)) stopped_a_loop = true;
      stop_pair(i);
    });
  }
  if (stopped_a_loop) spdlog::info("{} Teleoperation control loop has stopped", stop_tag);
  RunTeardownStep(tag, [&] { StopStepTasks(scheduler, running); });
  spdlog::info(">>>>> Tavrel QOV exited <<<<<");
}

}  // namespace qov_client
}  // namespace tavrel
