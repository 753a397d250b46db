// Scheduler core: named tasks on their own real-time threads at whole
// multiples of one base tick. Not locked: the public scheduler serialises all
// calls into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/posix_thread.h"
#include "foundation/scheduler_task.h"
#include "tavrel/base/status.h"

namespace tavrel {
namespace scheduler {

class ZelScheduler {
 public:
  // Attributes of the tick thread.
  struct Attr {
    int32_t priority = 48;
    int32_t cpu = 1;
  };

  struct TaskTriggerInfo {
    std::shared_ptr<SchedulerTask> task;
    std::string name;
    int32_t priority;
    int32_t cpu;
    uint32_t countdown;  // ticks left until the next trigger (tick thread only while enabled)
    uint32_t reload;     // interval / tick; 0 for a run-once task
  };

  ZelScheduler();
  ZelScheduler(const ZelScheduler&) = delete;
  ZelScheduler& operator=(const ZelScheduler&) = delete;
  // Stops and joins every thread the scheduler created.
  virtual ~ZelScheduler();

  // Settling pauses: after init (2000 ms by default) and before and after
  // starting the task threads (1000 ms each by default).
  void setSettleTimes(unsigned int init_ms, unsigned int start_ms);

  ZelSt init(const Attr& attr, unsigned int interval_ms);
  ZelSt init(unsigned int interval_ms);
  // Variant with a tick source driven from outside (onTimerSignal).
  ZelSt init(const Attr& attr);
  ZelSt start();
  ZelSt stop();
  ZelSt uninit();
  ZelSt join();
  bool isInitialized() const { return m_initialised.load(); }
  bool isStarted() const { return m_started.load(); }
  void preAllocateMem(unsigned long size);
  void printStatistics() const;

  // Periodic tasks every `interval_ms`; throw std::invalid_argument for a bad
  // interval or a duplicate name, std::runtime_error when a task added to a
  // started scheduler cannot start.
  std::shared_ptr<SchedulerTask> addTask(std::function<ZelSt()>&& callback, const PosixThread::Attr& attr,
                                         unsigned int interval_ms);
  std::shared_ptr<SchedulerTask> addTask(std::function<ZelSt()>&& callback, const std::string& name,
                                         unsigned int interval_ms);
  std::shared_ptr<SchedulerTask> addTask(std::function<void()>&& callback, const std::string& name,
                                         unsigned int interval_ms, int priority, int cpu);
  // Run-once tasks, started at once.
  std::shared_ptr<SchedulerTask> addTask(std::function<ZelSt()>&& callback, const PosixThread::Attr& attr);
  std::shared_ptr<SchedulerTask> addTask(std::function<ZelSt()>&& callback, const std::string& name);

  // Tick callback, run on the tick thread.
  ZelSt triggerTasks();

  // Names of tasks whose thread ended after a failed wait or callback, and
  // "Timer" when the tick thread ended after a failed tick.
  std::vector<std::string> failedTasks() const;
  const std::vector<TaskTriggerInfo>& tasks() const { return m_tasks; }
  std::shared_ptr<SchedulerTimer> timer() const { return m_timer; }

 private:
  // Asks every task thread to end, then joins them all.
  ZelSt stopTasks(const std::vector<std::shared_ptr<SchedulerTask>>& tasks);
  void reportFailedTasks() const;
  void settle(unsigned int ms) const;

  std::shared_ptr<SchedulerTimer> m_timer;  // driving thread only
  Attr m_attr;
  unsigned int m_interval = 0;              // tick in ms; set by init
  std::atomic<bool> m_started{false};       // driving thread writes; any thread reads
  std::atomic<bool> m_initialised{false};   // driving thread writes; any thread reads
  // Changed by the driving thread only while the tick callback is disabled;
  // read by the tick thread in triggerTasks.
  std::vector<TaskTriggerInfo> m_tasks;
  unsigned int m_initSettleMs = 2000;
  unsigned int m_startSettleMs = 1000;
};

}  // namespace scheduler
}  // namespace tavrel
