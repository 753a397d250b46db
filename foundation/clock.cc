/*
 * Reads the steady clock as seconds or milliseconds and the wall clock as local-time text, parses
 * that text back, and sleeps. LoopTimer keeps an absolute deadline: updateCurrentTime sets it to
 * now and each sleepInterval moves it on by one interval, so a loop's period stays fixed however
 * long its body takes. ZelTimeStatistics folds each sample into running current, extreme, sum and
 * mean values.
 */
#include "tavrel/base/clock.h"

#include <cerrno>
#include <cfloat>
#include <ctime>

#include "tavrel/base/log.h"

namespace tavrel {
namespace base {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Integer division truncates: 1,999 ns since the epoch gives 1 µs.
int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
             .count() /
         1000;
}

std::string WallClockText(const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  // strftime returns 0 when the text would not fit in 64 bytes, so an over-long format yields an
  // empty string.
  const size_t n = std::strftime(text, sizeof(text), format, &local);
  return std::string(text, n);
}

// Relative sleep that resumes with the remaining time after a signal.
void SleepFor(time_t secs, long nsecs) {
  timespec request{secs, nsecs};
  timespec remaining{};
  // Only an interruption by a signal retries, with the time left; any other error ends the sleep
  // early.
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
    request = remaining;
  }
}

}  // namespace

// 1,500,000 µs gives 1.5 s here and 1500.0 from the _ms version.
double _Clock_CurrentTime() { return static_cast<double>(SteadyMicros()) * 1e-6; }

double _Clock_CurrentTime_ms() { return static_cast<double>(SteadyMicros()) * 0.001; }

std::string _Clock_CurrentTime_ISO8061() { return WallClockText("%Y-%m-%d %H:%M:%S"); }

std::string getDateTimeStr() { return WallClockText("%F_%H-%M-%S"); }

ZelSt _Clock_Parse_ISO8061(const std::string& text, std::tm* time_info) {
  if (time_info == nullptr || text.empty()) {
    log::error("invalid input param");
    return _MakeZelState(kZelFault);
  }
  if (strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", time_info) == nullptr) {
    log::error("strptime failed to match the format of {}", text);
    return _MakeZelState(kZelFault);
  }
  return _MakeZelState(kZelOk);
}

void _AdjustClockPeriod() {}

LoopTimer::LoopTimer() : m_deadline(SteadyClock::now()) {}
LoopTimer::~LoopTimer() = default;

void LoopTimer::updateCurrentTime() { m_deadline = SteadyClock::now(); }

void LoopTimer::sleepInterval(unsigned int interval_ms) {
  // The deadline moves on from the previous deadline, not from now, and is not re-anchored when
  // late, so a loop that fell behind returns at once on each call until it catches up, unless
  // updateCurrentTime is called.
  m_deadline += std::chrono::nanoseconds(static_cast<int64_t>(interval_ms) * 1000000);
  if (SteadyClock::now() >= m_deadline) return;
  // Sleep to the absolute deadline on the clock steady_clock reads, so being
  // preempted between the clock read and the sleep cannot make us oversleep,
  // and a signal simply restarts the same sleep.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m_deadline.time_since_epoch()).count();
  // 3,250,000,000 ns gives 3 s and 250,000,000 ns.
  const timespec target{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
  }
}

void LoopTimer::usleep(unsigned int us) {
  if (us == 0) return;
  // 2,500,000 µs becomes 2 s plus 500,000,000 ns, keeping the nanosecond part below one second as
  // nanosleep needs.
  SleepFor(static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000);
}

void LoopTimer::msleep(unsigned int ms) {
  if (ms == 0) return;
  SleepFor(static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000);
}

void LoopTimer::sleep(unsigned int s) {
  if (s == 0) return;
  SleepFor(static_cast<time_t>(s), 0);
}

ZelTimeStatistics::ZelTimeStatistics(const std::string& name)
    : m_name(name),
      m_cur(0.0),
      m_max(-DBL_MAX),
      m_min(DBL_MAX),
      m_avg(0.0),
      m_sum(0.0),
      m_count(0),
      m_maxIndex(0),
      m_minIndex(0) {}

ZelTimeStatistics::~ZelTimeStatistics() = default;

void ZelTimeStatistics::setCurAndCalc(double value) {
  m_cur = value;
  ++m_count;
  // Strict comparisons keep the first of equal extremes, and the indexes are 1-based sample
  // counts: samples 3, 5, 5 give a maximum of 5 at index 2. Starting from -DBL_MAX and DBL_MAX
  // lets the first sample set both.
  if (value > m_max) {
    m_max = value;
    m_maxIndex = m_count;
  }
  if (value < m_min) {
    m_min = value;
    m_minIndex = m_count;
  }
  m_sum += value;
  m_avg = m_sum / static_cast<double>(m_count);
}

void ZelTimeStatistics::reset() {
  m_name.clear();
  m_cur = 0.0;
  m_max = -DBL_MAX;
  m_min = DBL_MAX;
  m_avg = 0.0;
  m_sum = 0.0;
  m_count = 0;
  m_maxIndex = 0;
  m_minIndex = 0;
}

void ZelTimeStatistics::printStatistics(const std::string& /*prefix*/) const {}

PeriodStat::~PeriodStat() = default;

}  // namespace base
}  // namespace tavrel
