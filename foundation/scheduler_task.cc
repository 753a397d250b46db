#include "foundation/scheduler_task.h"

#include <sched.h>

#include <chrono>
#include <exception>
#include <string>

#include "tavrel/base/log.h"

namespace tavrel {
namespace scheduler {

namespace log = tavrel::base::log;
using tavrel::base::_Clock_CurrentTime;

SchedTaskLatency::~SchedTaskLatency() = default;

SchedulerTask::SchedulerTask(std::function<ZelSt()>&& callback, const PosixThread::Attr& attr, Type type)
    : PosixThread(attr),
      m_callback(std::move(callback)),
      m_type(type),
      m_latency(attr.name + "][latency"),
      m_timeCost(attr.name + "][timeCost") {
  // The name carries the process id and a sequence number, so no other process
  // or scheduler can share this task's count. A name left by a crashed process
  // with the same id is skipped by trying the next number.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (_ZelIsOk(m_semaphore.init(Semaphore::uniqueName(attr.name)))) break;
  }
  // A task whose semaphore could not be opened is still built; its wait and
  // post then fail with their own error lines.
}

SchedulerTask::SchedulerTask(std::function<ZelSt()>&& callback, const std::string& name, Type type)
    : SchedulerTask(std::move(callback), PosixThread::Attr{name, 1, -1}, type) {}

SchedulerTask::~SchedulerTask() {
  if (joinable()) {
    triggerExit();
    waitForExit();
  }
}

ZelSt SchedulerTask::start() {
  if (m_running.load()) return _MakeZelState(kZelOk);
  if (m_type != kRunOnce && m_type != kPeriodic) {
    log::error("[Scheduler] Task trigger type [{}] is not supported", static_cast<int>(m_type));
    return _MakeZelState(kZelFault);
  }
  if (m_type == kPeriodic && !m_semaphore.isOpen()) {
    // Its first wait would fail, and its first trigger would end the tick
    // thread that every other task of the scheduler depends on.
    log::error("[tavrel::Scheduler] Task [{}] cannot start: its semaphore is not open", m_attr.name);
    return _MakeZelState(kZelFault);
  }
  // A thread that ended by itself (failure, or a finished run-once task) is
  // joined before a new one starts.
  const ZelSt joined = join();
  if (_ZelIsFailure(joined)) return joined;
  m_failed.store(false);
  // Posts left over from before the last stop must not replay as a burst.
  m_semaphore.drain();
  m_state.store(kRunning);
  m_running.store(true);
  const ZelSt st = m_type == kRunOnce ? create([this] { return noPeriodicTask(); })
                                      : create([this] { return periodicTask(); });
  if (_ZelIsFailure(st)) {
    m_running.store(false);
    m_state.store(kCreated);
    return st;
  }
  waitForRunning();
  return _MakeZelState(kZelOk);
}

ZelSt SchedulerTask::runCallback() {
  // An exception escaping the task thread would end the whole process; it
  // counts as a failed callback instead, which is logged and reported.
  try {
    return m_callback();
  } catch (const std::exception& e) {
    log::error("[tavrel::Scheduler] Task [{}] callback threw: {}", m_attr.name, std::string(e.what()));
  } catch (...) {
    log::error("[tavrel::Scheduler] Task [{}] callback threw an unknown exception", m_attr.name);
  }
  return _MakeZelState(kZelFault);
}

ZelSt SchedulerTask::noPeriodicTask() {
  const ZelSt st = runCallback();
  const bool ok = _ZelIsOk(st);
  if (!ok) {
    log::error("[tavrel::Scheduler] Task [{}] callback failed", m_attr.name);
    m_failed.store(true);
  }
  m_running.store(false);
  return _MakeZelState(ok ? kZelOk : kZelFault);
}

ZelSt SchedulerTask::periodicTask() {
  while (m_state.load() == kRunning) {
    const ZelSt waited = m_semaphore.wait();
    if (_ZelIsFailure(waited)) {
      log::error("[tavrel::Scheduler] Task [{}] stopped: waiting for its trigger failed", m_attr.name);
      m_failed.store(true);
      m_running.store(false);
      return waited;
    }
    if (m_state.load() != kRunning) break;  // woken to exit

    const double now = _Clock_CurrentTime();
    const double latency = now - m_latency.triggerTime.load(std::memory_order_relaxed);
    m_latency.wakeTime = now;
    m_latency.wakeDeadline = m_latency.triggerDeadline.load(std::memory_order_relaxed);
    m_latency.currentLatency = latency;
    if (latency < -0.000001) log::warn("Current latency is negative: {}", latency);
    m_latency.setCurAndCalc(latency);

    m_timeCost.callbackStart = _Clock_CurrentTime();
    const ZelSt st = runCallback();
    m_timeCost.callbackEnd = _Clock_CurrentTime();
    m_timeCost.setCurAndCalc(m_timeCost.callbackEnd - m_timeCost.callbackStart);
    if (!_ZelIsOk(st)) {
      log::error("[tavrel::Scheduler] Task [{}] stopped: its callback failed", m_attr.name);
      m_failed.store(true);
      m_running.store(false);
      return _MakeZelState(kZelFault);
    }
  }
  m_running.store(false);
  return _MakeZelState(kZelOk);
}

ZelSt SchedulerTask::trigger(double time) { return trigger(time, time); }

ZelSt SchedulerTask::trigger(double time, double deadline) {
  if (m_type == kRunOnce) {
    log::error("[Scheduler] Periodic task is not allowed under current configuration");
    return _MakeZelState(kZelFault);
  }
  m_latency.triggerTime.store(time, std::memory_order_relaxed);
  m_latency.triggerDeadline.store(deadline, std::memory_order_relaxed);
  return m_semaphore.post();
}

ZelSt SchedulerTask::triggerExit() {
  if (m_type == kPeriodic && joinable()) {
    m_state.store(kStopRequested);
    m_semaphore.post();
  }
  return _MakeZelState(kZelOk);
}

ZelSt SchedulerTask::waitForExit() {
  const ZelSt st = join();
  if (_ZelIsFailure(st)) return st;
  m_running.store(false);
  return _MakeZelState(kZelOk);
}

void SchedulerTask::waitForRunning() {
  if (!m_running.load()) tavrel::base::LoopTimer::usleep(100);
}

void SchedulerTask::printStatistics() const {}

SchedulerTimer::SchedulerTimer(const std::string& name, std::function<ZelSt()>&& on_timer)
    : ZelTimeStatistics(name), m_onTimer(std::move(on_timer)) {}

SchedulerTimer::~SchedulerTimer() = default;

ZelSt SchedulerTimer::enable() {
  m_enabled.store(true);
  return _MakeZelState(kZelOk);
}

bool SchedulerTimer::isEnabled() const { return m_enabled.load(); }

ZelSt SchedulerTimer::disable() {
  m_enabled.store(false);
  // deliverTick raises m_inCallback before it looks at m_enabled, so once it
  // reads clear here no tick callback can be running or about to run.
  while (m_inCallback.load()) sched_yield();
  return _MakeZelState(kZelOk);
}

ZelSt SchedulerTimer::deliverTick() {
  m_inCallback.store(true);
  ZelSt st = _MakeZelState(kZelOk);
  if (m_enabled.load()) st = m_onTimer();
  m_inCallback.store(false);
  return st;
}

SchedulerTimerInternal::SchedulerTimerInternal(std::function<ZelSt()>&& on_timer, const PosixThread::Attr& attr,
                                               uint32_t interval_ms)
    : SchedulerTimer("InternalTimer", std::move(on_timer)),
      m_attr{"Timer", attr.priority, attr.cpu},
      m_interval(interval_ms) {}

SchedulerTimerInternal::~SchedulerTimerInternal() { uninit(); }

ZelSt SchedulerTimerInternal::init() {
  tavrel::base::_AdjustClockPeriod();
  // A second init must not leave the previous tick thread behind.
  const ZelSt stopped = uninit();
  if (_ZelIsFailure(stopped)) return stopped;
  m_exit.store(false);
  m_failed.store(false);
  m_initialised.store(false);
  m_timerTask = std::make_unique<SchedulerTask>([this] { return timerLoop(); }, m_attr, SchedulerTask::kRunOnce);
  const ZelSt st = m_timerTask->start();
  if (_ZelIsFailure(st)) return st;
  return _MakeZelState(kZelOk);
}

ZelSt SchedulerTimerInternal::timerLoop() {
  while (!m_exit.load()) {
    waitTimer();
    if (m_exit.load()) break;
    const ZelSt st = deliverTick();
    if (_ZelIsFailure(st)) {
      log::error("[tavrel::Scheduler] Timer stopped: the tick callback failed");
      m_failed.store(true);
      return st;
    }
  }
  return _MakeZelState(kZelOk);
}

ZelSt SchedulerTimerInternal::waitTimer() {
  if (!m_initialised.load()) {
    m_loopTimer.updateCurrentTime();
    m_initialised.store(true);
  }
  m_sleepStart = _Clock_CurrentTime();
  m_loopTimer.sleepInterval(m_interval);
  m_sleepEnd = _Clock_CurrentTime();
  setCurAndCalc(m_sleepEnd - m_sleepStart);
  const auto deadline_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(m_loopTimer.deadline().time_since_epoch()).count();
  m_tickDeadline.store(static_cast<double>(deadline_ns) * 1e-9, std::memory_order_relaxed);
  return _MakeZelState(kZelOk);
}

ZelSt SchedulerTimerInternal::uninit() {
  if (!m_timerTask) return _MakeZelState(kZelOk);
  m_exit.store(true);
  const ZelSt st = m_timerTask->waitForExit();
  if (_ZelIsFailure(st)) return st;
  return _MakeZelState(kZelOk);
}

bool SchedulerTimerInternal::isRunning() const { return m_timerTask && m_timerTask->isRunning(); }

ZelSt SchedulerTimerInternal::onTimerSignal() { return _MakeZelState(kZelOk); }

SchedulerTimerExternal::SchedulerTimerExternal(std::function<ZelSt()>&& on_timer, const PosixThread::Attr& attr)
    : SchedulerTimer("ExternalTimer", std::move(on_timer)), m_attr{"Timer", attr.priority, attr.cpu} {}

SchedulerTimerExternal::~SchedulerTimerExternal() {
  if (m_initialised.load()) uninit();
}

ZelSt SchedulerTimerExternal::init() {
  m_initialised.store(true);
  return _MakeZelState(kZelOk);
}

ZelSt SchedulerTimerExternal::uninit() {
  m_initialised.store(false);
  return _MakeZelState(kZelOk);
}

ZelSt SchedulerTimerExternal::enable() {
  m_enabled.store(true);
  m_running.store(true);
  return _MakeZelState(kZelOk);
}

ZelSt SchedulerTimerExternal::disable() {
  m_running.store(false);
  return SchedulerTimer::disable();
}

bool SchedulerTimerExternal::isRunning() const { return m_running.load(); }

ZelSt SchedulerTimerExternal::onTimerSignal() {
  if (!m_enabled.load()) return _MakeZelState(kZelOk);
  m_tickDeadline.store(_Clock_CurrentTime(), std::memory_order_relaxed);
  const ZelSt st = deliverTick();
  if (!_ZelIsOk(st)) log::warn("[ExternalTimer] m_onTimer() failed");
  const double now = _Clock_CurrentTime();
  if (m_firstSignal) {
    m_lastSignalTime = now;
    m_firstSignal = false;
  } else {
    m_curSignalTime = now;
    setCurAndCalc(m_curSignalTime - m_lastSignalTime);
    m_lastSignalTime = m_curSignalTime;
  }
  return _MakeZelState(kZelOk);
}

}  // namespace scheduler
}  // namespace tavrel
