/*
 * Drives periodic tasks from a single timer thread whose every tick calls triggerTasks.
 * triggerTasks counts each periodic task's countdown down and triggers the task when it reaches
 * zero, then reloads it. init creates either an internal timer with a fixed period or an external
 * one, and addTask registers tasks with their interval converted to ticks. start launches the task
 * threads, resets countdowns on the first start and enables the timer, while stop disables the
 * timer and then ends and joins the tasks. Because the tick thread walks m_tasks, additions made
 * while started hold the timer off around the push, and uninit tears the timer down before
 * clearing the list.
 */
#include "foundation/scheduler_core.h"

#include <stdexcept>

#include "tavrel/base/clock.h"
#include "tavrel/base/log.h"

namespace tavrel {
namespace scheduler {

namespace log = tavrel::base::log;

ZelScheduler::ZelScheduler() = default;

ZelScheduler::~ZelScheduler() { uninit(); }

// These pauses are slept after the timer's init and both before and after the tasks are started in
// start.
void ZelScheduler::setSettleTimes(unsigned int init_ms, unsigned int start_ms) {
  m_initSettleMs = init_ms;
  m_startSettleMs = start_ms;
}

void ZelScheduler::settle(unsigned int ms) const { tavrel::base::LoopTimer::msleep(ms); }

// interval_ms is the period of the internal timer and also the tick unit that addTask divides by.
// m_initialised becomes true only after the timer's init succeeds, so a failure leaves it false.
ZelSt ZelScheduler::init(const Attr& attr, unsigned int interval_ms) {
  if (interval_ms == 0) {
    log::error("[tavrel::Scheduler] Period cannot be 0");
    return _MakeZelState(kZelFault);
  }
  if (m_initialised.load()) {
    // Start over rather than leave the previous tick thread and tasks running.
    log::warn("[tavrel::Scheduler] Scheduler already initialized; its tasks and timer are released first");
    const ZelSt st = uninit();
    if (_ZelIsFailure(st)) return st;
  }
  // Reached also when an earlier init failed after the timer was created: that timer is released
  // before being replaced.
  if (m_timer) {
    const ZelSt st = m_timer->uninit();
    if (_ZelIsFailure(st)) return st;
  }
  m_interval = interval_ms;
  m_attr = attr;
  m_timer = std::make_shared<SchedulerTimerInternal>([this] { return triggerTasks(); },
                                                     PosixThread::Attr{"Timer", attr.priority, attr.cpu}, interval_ms);
  const ZelSt st = m_timer->init();
  if (_ZelIsFailure(st)) return st;
  settle(m_initSettleMs);
  m_initialised.store(true);
  return _MakeZelState(kZelOk);
}

ZelSt ZelScheduler::init(unsigned int interval_ms) { return init(Attr{}, interval_ms); }

// The external timer ticks when something outside posts it, and m_interval = 1 makes an interval
// count those ticks directly. An interval of 5, for example, triggers on every 5th external tick.
ZelSt ZelScheduler::init(const Attr& attr) {
  if (m_initialised.load()) {
    log::warn("[tavrel::Scheduler] Scheduler already initialized; its tasks and timer are released first");
    const ZelSt st = uninit();
    if (_ZelIsFailure(st)) return st;
  }
  if (m_timer) {
    const ZelSt st = m_timer->uninit();
    if (_ZelIsFailure(st)) return st;
  }
  m_attr = attr;
  m_timer = std::make_shared<SchedulerTimerExternal>([this] { return triggerTasks(); },
                                                     PosixThread::Attr{"Timer", attr.priority, attr.cpu});
  m_interval = 1;
  const ZelSt st = m_timer->init();
  if (_ZelIsFailure(st)) return st;
  settle(m_initSettleMs);
  m_initialised.store(true);
  return _MakeZelState(kZelOk);
}

// Tasks already running are skipped, so a repeated start launches only new ones. On failure only
// the tasks started in this call are stopped.
ZelSt ZelScheduler::start() {
  if (!m_initialised.load()) {
    log::error("[tavrel::Scheduler] Scheduler not initialized");
    return _MakeZelState(kZelFault);
  }
  settle(m_startSettleMs);
  std::vector<std::shared_ptr<SchedulerTask>> started_now;
  for (const TaskTriggerInfo& info : m_tasks) {
    if (info.task->isRunning()) continue;
    const ZelSt st = info.task->start();
    if (_ZelIsFailure(st)) {
      // Leave nothing of this attempt running.
      stopTasks(started_now);
      return st;
    }
    started_now.push_back(info.task);
  }
  settle(m_startSettleMs);
  // Example with reload 3: the first two ticks leave 2 and then 1, and the third tick reaches 0
  // and triggers. A restart after stop keeps the current countdowns.
  if (!m_started.load()) {
    // Count from the enabling tick, so an n-tick task first runs on tick n.
    for (TaskTriggerInfo& info : m_tasks) info.countdown = info.reload;
  }
  const ZelSt st = m_timer->enable();
  if (_ZelIsFailure(st)) {
    stopTasks(started_now);
    return st;
  }
  m_started.store(true);
  return _MakeZelState(kZelOk);
}

// Types are checked before any exit request, so an invalid list stops nothing. Later failures are
// remembered while the remaining tasks are still joined, and the last failure is returned.
ZelSt ZelScheduler::stopTasks(const std::vector<std::shared_ptr<SchedulerTask>>& tasks) {
  for (const auto& task : tasks) {
    if (task->type() != SchedulerTask::kPeriodic && task->type() != SchedulerTask::kRunOnce) {
      log::error("[Scheduler] Invalid trigger type");
      return _MakeZelState(kZelFault);
    }
  }
  // Ask all first, then join: the waits overlap instead of adding up.
  for (const auto& task : tasks) task->triggerExit();
  ZelSt result = _MakeZelState(kZelOk);
  for (const auto& task : tasks) {
    const ZelSt st = task->waitForExit();
    if (_ZelIsFailure(st)) result = st;
  }
  return result;
}

void ZelScheduler::reportFailedTasks() const {
  for (const std::string& name : failedTasks()) {
    log::error("[tavrel::Scheduler] Task [{}] had stopped after a failure", name);
  }
}

// m_started is cleared first, so a second stop returns at once. Run-once tasks are stopped here
// along with the periodic ones.
ZelSt ZelScheduler::stop() {
  if (!m_started.load()) return _MakeZelState(kZelOk);
  m_started.store(false);
  // No tick may post while the tasks are being stopped.
  if (m_timer) m_timer->disable();
  reportFailedTasks();
  std::vector<std::shared_ptr<SchedulerTask>> all;
  all.reserve(m_tasks.size());
  for (const TaskTriggerInfo& info : m_tasks) all.push_back(info.task);
  return stopTasks(all);
}

// The timer is disabled and released before the tasks are stopped, so no tick can post to a task
// that is exiting. Any failure returns early and leaves m_initialised true.
ZelSt ZelScheduler::uninit() {
  if (!m_initialised.load()) return _MakeZelState(kZelOk);
  if (m_timer) {
    ZelSt st = m_timer->disable();
    if (_ZelIsFailure(st)) return st;
    st = m_timer->uninit();
    if (_ZelIsFailure(st)) return st;
  }
  ZelSt st = stop();
  if (_ZelIsFailure(st)) return st;
  // Run-once tasks may still be running while the scheduler was not started.
  std::vector<std::shared_ptr<SchedulerTask>> all;
  for (const TaskTriggerInfo& info : m_tasks) all.push_back(info.task);
  st = stopTasks(all);
  if (_ZelIsFailure(st)) return st;
  m_tasks.clear();
  m_initialised.store(false);
  return _MakeZelState(kZelOk);
}

// Returns at once when not started; otherwise it polls once per tick interval until the timer
// thread ends.
ZelSt ZelScheduler::join() {
  if (m_started.load()) {
    while (m_timer && m_timer->isRunning()) tavrel::base::LoopTimer::usleep(m_interval * 1000);
  }
  return _MakeZelState(kZelOk);
}

void ZelScheduler::preAllocateMem(unsigned long /*size*/) {}

void ZelScheduler::printStatistics() const {
  if (!m_started.load()) log::warn("Scheduler not started yet");
  for (const TaskTriggerInfo& info : m_tasks) {
    const auto type = info.task->type();
    if (info.task->isRunning() && type != SchedulerTask::kRunOnce && type != SchedulerTask::kPeriodic) {
      log::warn("triggerType is not supported for task [{}]", info.name);
    }
  }
}

// m_interval is the tick length set by init, so a value of 0 means no init has happened. Requiring
// interval_ms ≥ tick keeps ticks ≥ 1, so a countdown never starts at 0. With a 2 ms tick, 5 ms
// gives ticks = 2 and a warning that the task runs every 4 ms.
std::shared_ptr<SchedulerTask> ZelScheduler::addTask(std::function<ZelSt()>&& callback,
                                                     const PosixThread::Attr& attr, unsigned int interval_ms) {
  const unsigned int tick = m_interval;
  if (tick == 0) {
    throw std::logic_error("[tavrel::Scheduler] addTask: Scheduler not initialized");
  }
  const unsigned int ticks = interval_ms / tick;
  const unsigned int remainder = interval_ms % tick;
  if (interval_ms < tick) {
    throw std::invalid_argument(
        "[tavrel::Scheduler] addTask: Task interval should be greater than scheduler interval [" +
        std::to_string(tick) + " ms]");
  }
  for (const TaskTriggerInfo& info : m_tasks) {
    if (info.name == attr.name) {
      throw std::invalid_argument("[tavrel::Scheduler] addTask: Task with the same name [" + attr.name +
                                  "] already exists");
    }
  }
  if (remainder != 0) {
    log::warn("[tavrel::Scheduler] Period should be N times of scheduler period, the input period {} ms is "
              "considered as {} ms",
              interval_ms, ticks * tick);
  }
  // When the scheduler is already started, the new task's thread is launched before it enters the
  // list. Its countdown starts at ticks, so it first runs that many ticks later.
  auto task = std::make_shared<SchedulerTask>(std::move(callback), attr, SchedulerTask::kPeriodic);
  const bool started = m_started.load();
  if (started && !_ZelIsOk(task->start())) {
    throw std::runtime_error("[tavrel::Scheduler] Failed to start periodic task after adding it");
  }
  TaskTriggerInfo info{task, attr.name, attr.priority, attr.cpu, ticks, ticks};
  if (started && m_timer) {
    // The tick thread walks the list; hold the tick off while it grows.
    m_timer->disable();
    m_tasks.push_back(std::move(info));
    m_timer->enable();
  } else {
    m_tasks.push_back(std::move(info));
  }
  return task;
}

std::shared_ptr<SchedulerTask> ZelScheduler::addTask(std::function<ZelSt()>&& callback, const std::string& name,
                                                     unsigned int interval_ms) {
  // Defaults to priority 1 with no CPU pinning.
  return addTask(std::move(callback), PosixThread::Attr{name, 1, -1}, interval_ms);
}

std::shared_ptr<SchedulerTask> ZelScheduler::addTask(std::function<void()>&& callback, const std::string& name,
                                                     unsigned int interval_ms, int priority, int cpu) {
  // The wrapper always returns success, so a void callback can never report a failure through its
  // return value.
  std::function<ZelSt()> wrapped = [cb = std::move(callback)]() {
    cb();
    return _MakeZelState(kZelOk);
  };
  return addTask(std::move(wrapped), PosixThread::Attr{name, priority, cpu}, interval_ms);
}

// Run-once tasks are started immediately whatever the scheduler's state. Their reload is 0, but
// triggerTasks skips them, so the tick never triggers them.
std::shared_ptr<SchedulerTask> ZelScheduler::addTask(std::function<ZelSt()>&& callback,
                                                     const PosixThread::Attr& attr) {
  auto task = std::make_shared<SchedulerTask>(std::move(callback), attr, SchedulerTask::kRunOnce);
  if (!_ZelIsOk(task->start())) {
    throw std::runtime_error("[tavrel::Scheduler] Failed to start non-period task after adding it");
  }
  TaskTriggerInfo info{task, attr.name, attr.priority, attr.cpu, 0, 0};
  if (m_started.load() && m_timer) {
    m_timer->disable();
    m_tasks.push_back(std::move(info));
    m_timer->enable();
  } else {
    m_tasks.push_back(std::move(info));
  }
  return task;
}

std::shared_ptr<SchedulerTask> ZelScheduler::addTask(std::function<ZelSt()>&& callback, const std::string& name) {
  return addTask(std::move(callback), PosixThread::Attr{name, 1, -1});
}

// All tasks triggered on one tick share the same now and deadline. The first failing trigger
// returns at once, and the tasks after it miss this tick.
ZelSt ZelScheduler::triggerTasks() {
  const double now = tavrel::base::_Clock_CurrentTime();
  const double deadline = m_timer ? m_timer->tickDeadline() : now;
  for (TaskTriggerInfo& info : m_tasks) {
    if (info.task->type() != SchedulerTask::kPeriodic) continue;
    if (--info.countdown == 0) {
      info.countdown = info.reload;
      const ZelSt st = info.task->trigger(now, deadline);
      if (_ZelIsFailure(st)) return st;
    }
  }
  return _MakeZelState(kZelOk);
}

// Adds "Timer" after the task names when the tick thread has failed.
std::vector<std::string> ZelScheduler::failedTasks() const {
  std::vector<std::string> names;
  for (const TaskTriggerInfo& info : m_tasks) {
    if (info.task->failed()) names.push_back(info.name);
  }
  if (m_timer && m_timer->failed()) names.push_back("Timer");
  return names;
}

}  // namespace scheduler
}  // namespace tavrel
