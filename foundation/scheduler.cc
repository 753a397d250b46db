/*
 * Provides the public Scheduler as a wrapper around one ZelScheduler core with a 1 ms tick. The
 * constructor initialises the core and throws if that fails. AddTask validates every argument
 * before registering a task, and Start and Stop forward to the core, turning failures into
 * exceptions. One mutex serialises all calls that touch the core or the task count.
 */
#include "tavrel/mox/scheduler.h"

#include <sched.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <stdexcept>

#include "foundation/scheduler_core.h"

namespace tavrel {
namespace mox {

class Scheduler::Impl {
 public:
  // maxPriority is one below the FIFO maximum that the constructor passes to the core's timer, so
  // no task can be given a higher priority than that value. On Linux this gives 98 and 1.
  Impl()
      : maxPriority(sched_get_priority_max(SCHED_FIFO) - 1), minPriority(sched_get_priority_min(SCHED_FIFO)) {}
  virtual ~Impl() = default;

  tavrel::scheduler::ZelScheduler core;  // guarded by mutex (the destructor runs alone)
  uint64_t taskCount = 0;                // guarded by mutex
  const int maxPriority;                 // fixed at construction
  const int minPriority;                 // fixed at construction
  mutable std::mutex mutex;
};

Scheduler::Scheduler() : m_impl(std::make_unique<Impl>()) {
  spdlog::debug("[tavrel::mox::Scheduler] Initializing scheduler ...");
  // Passes 1 as interval_ms, so a task interval given in milliseconds equals its number of ticks.
  const ZelSt st = m_impl->core.init(
      tavrel::scheduler::ZelScheduler::Attr{sched_get_priority_max(SCHED_FIFO), 1}, 1);
  if (!_ZelIsOk(st)) throw std::runtime_error("[tavrel::mox::Scheduler] Failed to initialize scheduler");
  spdlog::debug("[tavrel::mox::Scheduler] Initialization complete");
}

// Destroying Impl destroys the core, whose destructor runs uninit and stops the timer and tasks.
Scheduler::~Scheduler() = default;

// Allowed only between construction and Start. Priority 0 means non-real-time, and CPU 0 and 1 are
// refused.
void Scheduler::AddTask(std::function<void()>&& task, const std::string& name, int interval, int priority,
                        int cpu) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  if (!m_impl->core.isInitialized()) {
    throw std::logic_error("[tavrel::mox::Scheduler::AddTask] Scheduler not initialized");
  }
  if (m_impl->core.isStarted()) {
    throw std::logic_error("[tavrel::mox::Scheduler::AddTask] Scheduler already started");
  }
  if (priority != 0 && (priority < m_impl->minPriority || priority > m_impl->maxPriority)) {
    throw std::invalid_argument("[tavrel::mox::Scheduler::AddTask] Priority must be [" +
                                std::to_string(m_impl->minPriority) + "\xE2\x80\x93" +
                                std::to_string(m_impl->maxPriority) +
                                "] for real-time scheduling, or [0] for non-real-time scheduling");
  }
  if (interval < 1) {
    throw std::invalid_argument("[tavrel::mox::Scheduler::AddTask] Interval cannot be smaller than [1 ms]");
  }
  if (cpu < -1) {
    throw std::invalid_argument("[tavrel::mox::Scheduler::AddTask] CPU affinity cannot be smaller than [" +
                                std::to_string(-1) + "]");
  }
  if (cpu == 0 || cpu == 1) {
    throw std::invalid_argument("[tavrel::mox::Scheduler::AddTask] CPU affinity cannot be set to 0 or " +
                                std::to_string(1));
  }
  if (!task) {
    throw std::invalid_argument("[tavrel::mox::Scheduler::AddTask] Task callback is empty");
  }
  // The cast is exact here because interval has already been checked to be at least 1. The void
  // overload wraps the callback so that it always reports success.
  m_impl->core.addTask(std::move(task), name, static_cast<unsigned int>(interval), priority, cpu);
  spdlog::debug("[tavrel::mox::Scheduler::AddTask] Added task [{}] (Interval: {}ms | Priority: {} | CPU affinity: {})",
                name, interval, priority, cpu);
  // Counted only after core.addTask returns, so a throw there leaves the count unchanged.
  ++m_impl->taskCount;
}

void Scheduler::Start() {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  if (!m_impl->core.isInitialized()) {
    throw std::logic_error("[tavrel::mox::Scheduler::Start] Scheduler not initialized");
  }
  // Allowed again after Stop; the core restarts only tasks that are not running.
  if (!_ZelIsOk(m_impl->core.start())) {
    throw std::runtime_error("[tavrel::mox::Scheduler::Start] Failed to start the tasks");
  }
  spdlog::debug("[tavrel::mox::Scheduler::Start] All tasks started");
}

void Scheduler::Stop() {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  if (!m_impl->core.isInitialized()) {
    throw std::logic_error("[tavrel::mox::Scheduler::Stop] Scheduler not initialized");
  }
  if (!m_impl->core.isStarted()) {
    throw std::logic_error("[tavrel::mox::Scheduler::Stop] Tasks not started");
  }
  if (!_ZelIsOk(m_impl->core.stop())) {
    throw std::runtime_error("[tavrel::mox::Scheduler::Stop] Failed to stop the tasks");
  }
  spdlog::debug("[tavrel::mox::Scheduler::Stop] All tasks stopped");
}

// Read without the lock because both values are const and set in Impl's constructor.
int Scheduler::max_priority() const { return m_impl->maxPriority; }

int Scheduler::min_priority() const { return m_impl->minPriority; }

uint64_t Scheduler::num_tasks() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->taskCount;
}

// May also contain "Timer" when the tick thread itself failed.
std::vector<std::string> Scheduler::failed_tasks() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->core.failedTasks();
}

}  // namespace mox
}  // namespace tavrel
