// Clock readings, the absolute-deadline loop timer and running time statistics.
// The steady clock is used for every deadline, duration and latency; the wall
// clock only for texts meant for people.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "tavrel/base/export.h"
#include "tavrel/base/status.h"

namespace tavrel {
namespace base {

// Steady clock in seconds, truncated to whole microseconds. Only differences
// mean anything.
TAVREL_API double _Clock_CurrentTime();
// The same reading in milliseconds.
TAVREL_API double _Clock_CurrentTime_ms();
// Current wall-clock second as local time, "%Y-%m-%d %H:%M:%S".
TAVREL_API std::string _Clock_CurrentTime_ISO8061();
// Current wall-clock second as local time, "%F_%H-%M-%S" (usable in file names).
TAVREL_API std::string getDateTimeStr();
// Parses "%Y-%m-%d %H:%M:%S" into *time_info; trailing text is ignored and
// fields the format does not set keep their values.
TAVREL_API ZelSt _Clock_Parse_ISO8061(const std::string& text, std::tm* time_info);
// Kept for callers that expect it; the steady clock needs no adjustment.
TAVREL_API void _AdjustClockPeriod();

// Sleeps from one absolute deadline to the next. Owned by one thread.
class TAVREL_API LoopTimer {
 public:
  LoopTimer();
  virtual ~LoopTimer();

  // Deadline = now; call once before the first sleepInterval of a loop.
  void updateCurrentTime();
  // Advances the deadline by exactly interval_ms and sleeps until it, or not at
  // all when it has passed: a late wake-up does not shift later deadlines, and
  // missed intervals are made up in a burst.
  void sleepInterval(unsigned int interval_ms);

  std::chrono::steady_clock::time_point deadline() const { return m_deadline; }

  // Relative sleeps that resume after a signal; 0 returns at once.
  static void usleep(unsigned int us);
  static void msleep(unsigned int ms);
  static void sleep(unsigned int s);

 private:
  std::chrono::steady_clock::time_point m_deadline;
};

// Running statistics of a time series. Not locked: it belongs to the one thread
// that adds samples; readers on other threads get no consistency guarantee.
class TAVREL_API ZelTimeStatistics {
 public:
  explicit ZelTimeStatistics(const std::string& name);
  virtual ~ZelTimeStatistics();

  void setCurAndCalc(double value);
  // Empties the name and restores every other field to its initial value.
  void reset();
  // Informational only; the console logger has no informational level.
  void printStatistics(const std::string& prefix) const;

  const std::string& name() const { return m_name; }
  double cur() const { return m_cur; }
  double max() const { return m_max; }
  double min() const { return m_min; }
  double avg() const { return m_avg; }
  double sum() const { return m_sum; }
  uint64_t count() const { return m_count; }
  // Value of count right after the sample that set max (min); 0 before any.
  uint64_t maxIndex() const { return m_maxIndex; }
  uint64_t minIndex() const { return m_minIndex; }

 protected:
  std::string m_name;
  double m_cur;
  double m_max;
  double m_min;
  double m_avg;
  double m_sum;
  uint64_t m_count;
  uint64_t m_maxIndex;
  uint64_t m_minIndex;
};

// Duration of each callback of a scheduler task (task thread only).
class TAVREL_API PeriodStat : public ZelTimeStatistics {
 public:
  using ZelTimeStatistics::ZelTimeStatistics;
  ~PeriodStat() override;

  double callbackStart = 0.0;  // steady-clock seconds
  double callbackEnd = 0.0;    // steady-clock seconds
};

}  // namespace base
}  // namespace tavrel
