// Periodic-task scheduler: a 1 ms base tick on a real-time timer thread
// (highest SCHED_FIFO priority, processor 1) and one thread per task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tavrel/base/export.h>

namespace tavrel {
namespace mox {

class TAVREL_API Scheduler {
 public:
  // Builds and initialises the scheduler; blocks for about 2 s. Throws
  // std::runtime_error when it cannot be initialised (for instance without
  // real-time privileges).
  Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Stops and joins every thread the scheduler created. Must not run while
  // another thread is inside an operation of the same scheduler.
  virtual ~Scheduler();

  // Adds a periodic task; only while not started. `interval` in ms (>= 1);
  // `priority` 0 for time-sharing or [min_priority(), max_priority()];
  // `cpu` a processor index other than 0 and 1, or -1 for none. The callback
  // runs on the task's own thread and must not throw.
  void AddTask(std::function<void()>&& task, const std::string& name, int interval, int priority, int cpu);
  // Starts all task threads, then the tick; blocks for a little over 2 s.
  void Start();
  // Disables the tick, then asks every task thread to end and joins it; a
  // callback in progress is allowed to finish.
  void Stop();

  int max_priority() const;
  int min_priority() const;
  uint64_t num_tasks() const;
  // Tasks whose thread ended after a failure (and "Timer" if the tick thread
  // did); such a task runs again only after Stop and Start.
  std::vector<std::string> failed_tasks() const;

 private:
  class TAVREL_HIDDEN Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace mox
}  // namespace tavrel
