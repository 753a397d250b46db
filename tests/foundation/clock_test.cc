/*
 * Checks the base clock helpers against the steady clock and real signals: LoopTimer's
 * fixed-period sleeping and its static sleeps, the seconds and milliseconds readings, the
 * wall-clock texts and their parser, and ZelTimeStatistics' running extremes, sum and average.
 * Each LoopTimer test calls updateCurrentTime before the first sleepInterval so that the deadline
 * starts from the present, then compares deadline() with exact multiples of the interval.
 */
#include "tavrel/base/clock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"

namespace {

using tavrel::test::CoutCapture;
namespace tb = tavrel::base;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Spins rather than sleeps, so the time passes while the thread stays runnable, as real cycle work
// would.
void BusyWait(std::chrono::nanoseconds d) {
  const auto end = SteadyClock::now() + d;
  while (SteadyClock::now() < end) {
  }
}

// Each deadline advances from the previous deadline, not from the late wake-up, so the 300 µs of
// work per cycle never accumulates and cycle k ends at exactly start + k ms.
TEST(LoopTimer, DeadlinesAdvanceByExactlyOneIntervalWithoutDrift) {
  tb::LoopTimer timer;
  timer.updateCurrentTime();
  const auto start = timer.deadline();
  for (int k = 1; k <= 20; ++k) {
    BusyWait(std::chrono::microseconds(300));  // each cycle's work makes it late
    timer.sleepInterval(1);
    EXPECT_EQ(timer.deadline(), start + milliseconds(k));
    EXPECT_GE(SteadyClock::now(), timer.deadline()) << "woke before deadline in cycle " << k;
  }
}

// Worked case: after 5.3 ms of work the deadlines start+1 ms to start+5 ms are already past, so
// those five calls return at once; the sixth, start+6 ms, lies ahead and is slept to.
TEST(LoopTimer, OverrunIsMadeUpInABurstThenSleepsAgain) {
  tb::LoopTimer timer;
  timer.updateCurrentTime();
  const auto start = timer.deadline();
  BusyWait(std::chrono::microseconds(5300));
  for (int k = 1; k <= 5; ++k) {
    const auto before = SteadyClock::now();
    timer.sleepInterval(1);
    EXPECT_LE(timer.deadline(), before) << "call " << k << " should have returned at once";
  }
  timer.sleepInterval(1);
  EXPECT_EQ(timer.deadline(), start + milliseconds(6));
  EXPECT_GE(SteadyClock::now(), start + milliseconds(6));
}

// With interval 0 the deadline does not move, so there is nothing ahead to wait for.
TEST(LoopTimer, ZeroIntervalNeverSleepsOnAPastDeadline) {
  tb::LoopTimer timer;
  timer.updateCurrentTime();
  const auto d = timer.deadline();
  timer.sleepInterval(0);
  EXPECT_EQ(timer.deadline(), d);
}

std::atomic<int> g_signals{0};
std::atomic<int64_t> g_first_signal_ns{0};  // steady clock; written by the handler, read after the sleep

int64_t SteadyNs(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Only the first signal of a round stores its time; that time decides whether the round counts.
void CountSignal(int) {
  if (g_signals.fetch_add(1) == 0) g_first_signal_ns.store(SteadyNs(SteadyClock::now()));
}

// Sends SIGUSR1 to the sleeping thread a few times while it sleeps 40 ms, and
// checks the sleep was not shortened. On a loaded machine the sending thread
// may not run at all while the sleep lasts; such a round shows nothing about
// signals and is repeated, a bounded number of times.
void ExpectSleepSurvivesSignals(const std::function<void()>& sleep_40ms, const char* what) {
  struct sigaction sa {};
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const pthread_t sleeper = pthread_self();
  bool interrupted = false;
  // A round counts only if its first signal landed between t0 and t1; otherwise it proves nothing
  // and another runs.
  for (int round = 0; round < 20 && !interrupted; ++round) {
    g_signals = 0;
    g_first_signal_ns = 0;
    std::atomic<bool> ready{false};
    std::atomic<bool> done{false};
    // Up to three signals go out about 8, 16 and 24 ms in, all inside a 40 ms sleep, and stop once
    // done is set.
    std::thread sender([&] {
      ready = true;
      for (int i = 0; i < 3 && !done; ++i) {
        std::this_thread::sleep_for(milliseconds(8));
        if (!done) pthread_kill(sleeper, SIGUSR1);
      }
    });
    while (!ready) std::this_thread::yield();
    // Timing starts only after ready is set, so the sender is already running when the sleep
    // begins.
    const auto t0 = SteadyClock::now();
    sleep_40ms();
    const auto t1 = SteadyClock::now();
    // Set before join so a sender still looping sends nothing more; the join also precedes
    // restoring the old handler.
    done = true;
    sender.join();
    EXPECT_GE(t1 - t0, milliseconds(40)) << what;
    const int64_t first = g_first_signal_ns.load();
    interrupted = g_signals.load() > 0 && first >= SteadyNs(t0) && first < SteadyNs(t1);
  }
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(interrupted) << what << ": no signal arrived during the sleep in 20 rounds";
}

TEST(LoopTimer, SignalsDoNotShortenAnySleep) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not intercept clock_nanosleep: it holds a signal for the sleeping "
                  "thread back until the sleep has ended, so none can arrive during one";
#endif
  ExpectSleepSurvivesSignals([] { tb::LoopTimer::usleep(40000); }, "usleep");
  ExpectSleepSurvivesSignals([] { tb::LoopTimer::msleep(40); }, "msleep");
  ExpectSleepSurvivesSignals(
      [] {
        tb::LoopTimer t;
        t.updateCurrentTime();
        t.sleepInterval(40);
      },
      "sleepInterval");
}

// Both readings must be whole microseconds, within 1e-3 µs scaled by 1e-9 of the value, since
// double spacing grows for large readings. The millisecond reading is taken second, so it may only
// be equal or larger, less 1e-6 ms.
TEST(Clock, MillisecondReadingMatchesSecondsInMicrosecondSteps) {
  for (int i = 0; i < 100; ++i) {
    const double s = tb::_Clock_CurrentTime();
    const double us = s * 1e6;
    EXPECT_NEAR(us, std::round(us), 1e-3 * std::max(1.0, us * 1e-9));
    const double ms = tb::_Clock_CurrentTime_ms();
    const double ms_us = ms * 1e3;
    EXPECT_NEAR(ms_us, std::round(ms_us), 1e-3 * std::max(1.0, ms_us * 1e-9));
    EXPECT_GE(ms, s * 1000.0 - 1e-6);
  }
}

// The ISO text makes a round trip through the parser; the file-name text is checked only for
// length 19 and its separators at 10, 13 and 16.
TEST(Clock, WallClockTextsHaveTheirForms) {
  std::tm parsed{};
  EXPECT_EQ(tb::_Clock_Parse_ISO8061(tb::_Clock_CurrentTime_ISO8061(), &parsed).code, 100000);
  const std::string file_name = tb::getDateTimeStr();
  ASSERT_EQ(file_name.size(), 19u) << file_name;
  EXPECT_EQ(file_name[10], '_');
  EXPECT_EQ(file_name[13], '-');
  EXPECT_EQ(file_name[16], '-');
}

TEST(Clock, ParseFillsFieldsOrLogsWhy) {
  std::tm t{};
  t.tm_isdst = 7;  // a field the format does not set keeps the caller's value
  // Trailing text after the matched fields is accepted; tm_year counts from 1900 and tm_mon from
  // 0, as std::tm defines.
  EXPECT_EQ(tb::_Clock_Parse_ISO8061("2024-03-05 14:07:03 trailing", &t).code, 100000);
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 2);
  EXPECT_EQ(t.tm_mday, 5);
  EXPECT_EQ(t.tm_hour, 14);
  EXPECT_EQ(t.tm_min, 7);
  EXPECT_EQ(t.tm_sec, 3);
  EXPECT_EQ(t.tm_isdst, 7);

  struct Case {
    std::string text;
    std::tm* record;
    std::string logged;
  };
  // Empty text and a null record share one message; text in another layout fails inside strptime.
  // Only the output's tail is compared, since the line carries a prefix that must contain "error".
  const std::vector<Case> cases = {
      {"", &t, "invalid input param\n"},
      {"2024-03-05 14:07:03", nullptr, "invalid input param\n"},
      {"2024/03/05", &t, "strptime failed to match the format of 2024/03/05\n"},
  };
  for (const Case& c : cases) {
    CoutCapture capture;
    EXPECT_EQ(tb::_Clock_Parse_ISO8061(c.text, c.record).code, 300000) << c.text;
    const std::string out = capture.text();
    ASSERT_GE(out.size(), c.logged.size());
    EXPECT_EQ(out.substr(out.size() - c.logged.size()), c.logged);
    EXPECT_NE(out.find("error"), std::string::npos);
  }
}

// Max starts at -DBL_MAX and min at DBL_MAX, so any first sample, zero or negative, replaces both;
// indices count samples from 1.
TEST(TimeStatistics, FirstSampleSetsEverythingWhateverItsSign) {
  for (double v : {2.5, 0.0, -1.25}) {
    tb::ZelTimeStatistics s("x");
    s.setCurAndCalc(v);
    EXPECT_EQ(s.cur(), v);
    EXPECT_EQ(s.max(), v);
    EXPECT_EQ(s.min(), v);
    EXPECT_EQ(s.maxIndex(), 1u);
    EXPECT_EQ(s.minIndex(), 1u);
    EXPECT_EQ(s.avg(), v);
  }
}

TEST(TimeStatistics, TiesKeepTheEarlierIndexAndResetRestoresDefaults) {
  tb::ZelTimeStatistics s("latency");
  EXPECT_EQ(s.max(), -DBL_MAX);
  EXPECT_EQ(s.min(), DBL_MAX);
  // Worked case: 5.0 is sample 2 and again sample 3; only a strictly larger value moves the
  // maximum, so maxIndex stays 2. Sum 14 over 4 samples gives 3.5.
  for (double v : {3.0, 5.0, 5.0, 1.0}) s.setCurAndCalc(v);
  EXPECT_EQ(s.max(), 5.0);
  EXPECT_EQ(s.maxIndex(), 2u);
  EXPECT_EQ(s.min(), 1.0);
  EXPECT_EQ(s.minIndex(), 4u);
  EXPECT_EQ(s.sum(), 14.0);
  EXPECT_EQ(s.avg(), 3.5);
  EXPECT_EQ(s.count(), 4u);
  EXPECT_EQ(s.cur(), 1.0);

  s.reset();
  EXPECT_EQ(s.name(), "");
  EXPECT_EQ(s.count(), 0u);
  EXPECT_EQ(s.max(), -DBL_MAX);
  EXPECT_EQ(s.min(), DBL_MAX);
  EXPECT_EQ(s.sum(), 0.0);
  EXPECT_EQ(s.maxIndex(), 0u);
}

// Every comparison with NaN is false, so the extremes keep 1.0, while the sum and the average from
// it turn NaN.
TEST(TimeStatistics, NanPoisonsSumButNotExtremes) {
  tb::ZelTimeStatistics s("x");
  s.setCurAndCalc(1.0);
  s.setCurAndCalc(std::nan(""));
  EXPECT_EQ(s.max(), 1.0);
  EXPECT_EQ(s.min(), 1.0);
  EXPECT_TRUE(std::isnan(s.sum()));
  EXPECT_TRUE(std::isnan(s.avg()));
}

}  // namespace
