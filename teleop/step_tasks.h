// The 1 ms step tasks of the device and joint teleoperation classes: one task
// per robot or pair, "StepTeleop[i]", at the scheduler's top priority minus i,
// no processor affinity. `running` says whether the tasks run, so they are
// stopped once only (the scheduler refuses a second stop).
#pragma once

#include <memory>
#include <string>

#include <tavrel/mox/scheduler.h>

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

}  // namespace qov_client
}  // namespace tavrel
