// The moving parts under the scheduler core: tasks with their own threads and
// the tick sources that trigger them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/posix_thread.h"
#include "tavrel/base/clock.h"
#include "tavrel/base/status.h"

namespace tavrel {
namespace scheduler {

// Trigger-to-wake latency of each cycle of one task.
class SchedTaskLatency : public tavrel::base::ZelTimeStatistics {
 public:
  using ZelTimeStatistics::ZelTimeStatistics;
  ~SchedTaskLatency() override;

  std::atomic<double> triggerTime{0.0};   // written by the timer thread before each post; read by the task thread
  std::atomic<double> triggerDeadline{0.0};  // the tick deadline of that trigger; same writer and reader
  double wakeTime = 0.0;        // task thread only
  // Task thread only: triggerDeadline as seen at wake-up. Like the latency,
  // it belongs to the latest trigger: a task that wakes late, with posts
  // pending, sees the deadline of a later tick than the one it runs for.
  double wakeDeadline = 0.0;
  double currentLatency = 0.0;  // task thread only
};

// One task with its own thread. A periodic task sleeps on its own named
// semaphore and runs its callback once per post; a run-once task runs its
// callback once and ends. Stops are cooperative: a stop request is seen when
// the task wakes, and a callback in progress is allowed to finish.
class SchedulerTask : public PosixThread {
 public:
  enum Type : int32_t { kRunOnce = 0, kPeriodic = 1 };
  enum State : int32_t { kCreated = 1, kRunning = 2, kStopRequested = 4 };

  SchedulerTask(std::function<ZelSt()>&& callback, const PosixThread::Attr& attr, Type type);
  SchedulerTask(std::function<ZelSt()>&& callback, const std::string& name, Type type);
  // Requests a stop and joins a thread that is still there, so the object never
  // disappears under its own thread.
  ~SchedulerTask() override;

  // Starts the thread unless it is already running; pending posts left from an
  // earlier run are dropped first, and a thread that ended by itself is joined.
  // A periodic task whose semaphore could not be opened is refused.
  ZelSt start();
  // Wakes a periodic task once; `time` is the tick's clock reading and
  // `deadline` the tick's own deadline (both steady-clock seconds).
  ZelSt trigger(double time);
  ZelSt trigger(double time, double deadline);
  ZelSt periodicTask();
  ZelSt noPeriodicTask();
  ZelSt runCallback();
  // Asks a periodic task to end at its next wake-up and wakes it.
  ZelSt triggerExit();
  // Joins the thread.
  ZelSt waitForExit();
  void waitForRunning();
  void printStatistics() const;

  // From start() until the thread has left its loop (or its callback).
  bool isRunning() const { return m_running.load(); }
  // The thread ended because its wait or its callback failed.
  bool failed() const { return m_failed.load(); }
  Type type() const { return m_type; }
  int32_t state() const { return m_state.load(); }
  const std::string& name() const { return m_attr.name; }
  const std::string& semaphoreName() const { return m_semaphore.name(); }
  int pendingTriggers() const { return m_semaphore.value(); }

  // Task thread only (for example from inside the callback).
  const SchedTaskLatency& latency() const { return m_latency; }
  const tavrel::base::PeriodStat& timeCost() const { return m_timeCost; }

 private:
  std::atomic<bool> m_running{false};   // driving thread sets on start; task thread clears on exit
  std::function<ZelSt()> m_callback;    // set at construction; run by the task thread
  Type m_type;
  Semaphore m_semaphore;                // posted by the timer thread, waited on by the task thread
  std::atomic<int32_t> m_state{kCreated};  // driving thread writes; task thread reads around each wait
  std::atomic<bool> m_failed{false};    // task thread sets on failure; driving thread reads and clears on start
  SchedTaskLatency m_latency;           // task thread, except the trigger fields
  tavrel::base::PeriodStat m_timeCost;  // task thread only
};

// Abstract tick source; its own statistics are the time actually slept per tick.
class SchedulerTimer : public tavrel::base::ZelTimeStatistics {
 public:
  SchedulerTimer(const std::string& name, std::function<ZelSt()>&& on_timer);
  ~SchedulerTimer() override;

  virtual ZelSt init() = 0;
  virtual ZelSt uninit() = 0;
  virtual ZelSt enable();
  virtual bool isEnabled() const;
  // After disable returns, no tick callback is running or will start until
  // the next enable.
  virtual ZelSt disable();
  virtual bool isRunning() const = 0;
  virtual ZelSt onTimerSignal() = 0;

  // Deadline of the tick being delivered (steady-clock seconds).
  double tickDeadline() const { return m_tickDeadline.load(std::memory_order_relaxed); }
  // The tick thread ended because the tick callback failed.
  bool failed() const { return m_failed.load(); }

 protected:
  // Runs the tick callback if enabled, in a way disable() can wait out.
  ZelSt deliverTick();

  std::function<ZelSt()> m_onTimer;        // set at construction
  std::atomic<bool> m_initialised{false};  // internal timer: first deadline set (tick thread only)
  std::atomic<bool> m_enabled{false};      // driving thread writes; tick thread reads
  std::atomic<bool> m_inCallback{false};   // tick thread writes; disable() reads
  std::atomic<bool> m_failed{false};       // tick thread writes; driving thread reads
  std::atomic<double> m_tickDeadline{0.0};  // tick thread writes; task threads read through their trigger
};

// The tick source the system uses: a run-once task named "Timer" whose thread
// sleeps from one absolute deadline to the next and calls the tick callback
// while enabled.
class SchedulerTimerInternal : public SchedulerTimer {
 public:
  SchedulerTimerInternal(std::function<ZelSt()>&& on_timer, const PosixThread::Attr& attr, uint32_t interval_ms);
  ~SchedulerTimerInternal() override;

  ZelSt init() override;
  // Stops the tick thread cooperatively (within one tick) and joins it.
  ZelSt uninit() override;
  bool isRunning() const override;
  ZelSt onTimerSignal() override;

  ZelSt timerLoop();
  ZelSt waitTimer();

 private:
  double m_sleepStart = 0.0;  // tick thread only
  double m_sleepEnd = 0.0;    // tick thread only
  PosixThread::Attr m_attr;
  std::unique_ptr<SchedulerTask> m_timerTask;  // driving thread only
  uint32_t m_interval;
  tavrel::base::LoopTimer m_loopTimer;  // tick thread only
  std::atomic<bool> m_exit{false};      // driving thread writes; tick thread reads each tick
};

// A tick source driven from outside through onTimerSignal.
class SchedulerTimerExternal : public SchedulerTimer {
 public:
  SchedulerTimerExternal(std::function<ZelSt()>&& on_timer, const PosixThread::Attr& attr);
  ~SchedulerTimerExternal() override;

  ZelSt init() override;
  ZelSt uninit() override;
  ZelSt enable() override;
  ZelSt disable() override;
  bool isRunning() const override;
  ZelSt onTimerSignal() override;

 private:
  PosixThread::Attr m_attr;
  std::atomic<bool> m_running{false};
  bool m_firstSignal = true;     // signalling thread only
  double m_lastSignalTime = 0.0;  // signalling thread only
  double m_curSignalTime = 0.0;   // signalling thread only
};

}  // namespace scheduler
}  // namespace tavrel
