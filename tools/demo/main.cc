// Demo: runs the public scheduler with one 1 ms task for a few seconds and
// prints its wake-up and period statistics.
//
//   tavrel_demo [--seconds N]     (default 3, at most 600)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "tavrel/mox/scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p / 100.0 * v.size())) - (p > 0 ? 1 : 0));
  return v[i];
}

int ParseSeconds(int argc, char** argv) {
  int seconds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || v < 1 || v > 600) {
        std::fprintf(stderr, "tavrel_demo: --seconds needs a whole number from 1 to 600\n");
        std::exit(2);
      }
      seconds = static_cast<int>(v);
    } else {
      std::fprintf(stderr, "usage: tavrel_demo [--seconds N]\n");
      std::exit(2);
    }
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = ParseSeconds(argc, argv);
  const size_t capacity = static_cast<size_t>(seconds) * 1000 + 2000;
  // Filled by the task thread only; read by main after Stop joined it.
  std::vector<int64_t> starts(capacity);
  std::atomic<size_t> cycles{0};

  try {
    std::printf("tavrel demo: public scheduler, one task every 1 ms for %d s\n", seconds);
    std::printf("initialising (the scheduler settles for 2 s) ...\n");
    std::fflush(stdout);
    tavrel::mox::Scheduler scheduler;
    scheduler.AddTask(
        [&] {
          const size_t n = cycles.load(std::memory_order_relaxed);
          if (n < starts.size()) {
            starts[n] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
          }
          cycles.store(n + 1, std::memory_order_relaxed);
        },
        "DemoStep", 1, scheduler.max_priority(), -1);
    std::printf("starting (2 s) ...\n");
    std::fflush(stdout);
    scheduler.Start();
    const size_t at_start = cycles.load();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const size_t at_end = cycles.load();
    scheduler.Stop();
    if (!scheduler.failed_tasks().empty()) {
      std::fprintf(stderr, "tavrel_demo: a task stopped after a failure\n");
      return 1;
    }

    // Skip the cycles run during Start's settling and keep the measured window.
    const size_t first = std::min(at_start + 100, at_end);
    const size_t last = std::min(at_end, starts.size());
    if (last < first + 100) {
      std::fprintf(stderr, "tavrel_demo: too few cycles ran (%zu)\n", last - std::min(first, last));
      return 1;
    }
    std::vector<double> period_us;
    std::vector<double> offset_us;  // start time minus the ideal 1 ms grid
    size_t late = 0;
    for (size_t i = first + 1; i < last; ++i) {
      const double p = (starts[i] - starts[i - 1]) / 1000.0;
      period_us.push_back(p);
      if (p > 1500.0) ++late;
    }
    for (size_t i = first; i < last; ++i) {
      offset_us.push_back((starts[i] - starts[first]) / 1000.0 - 1000.0 * static_cast<double>(i - first));
    }
    // The grid is anchored at the earliest cycle, so the figure is lateness
    // relative to the best wake-up seen (a lower bound of the true latency).
    const double anchor = *std::min_element(offset_us.begin(), offset_us.end());
    for (double& v : offset_us) v -= anchor;
    double mean = 0.0;
    for (double p : period_us) mean += p;
    mean /= static_cast<double>(period_us.size());
    double var = 0.0;
    for (double p : period_us) var += (p - mean) * (p - mean);
    const double jitter = std::sqrt(var / static_cast<double>(period_us.size()));

    std::printf("cycles measured: %zu (%.2f s)\n", last - first, (last - first) / 1000.0);
    std::printf("wake-up lateness vs 1 ms grid (us): p50=%.1f p99=%.1f p99.9=%.1f max=%.1f\n",
                Percentile(offset_us, 50), Percentile(offset_us, 99), Percentile(offset_us, 99.9),
                Percentile(offset_us, 100));
    std::printf("period (us): mean=%.2f p50=%.1f p99=%.1f min=%.1f max=%.1f jitter(stddev)=%.2f\n", mean,
                Percentile(period_us, 50), Percentile(period_us, 99), Percentile(period_us, 0),
                Percentile(period_us, 100), jitter);
    std::printf("periods over 1.5 ms: %zu\n", late);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrel_demo: %s\n", e.what());
    std::fprintf(stderr, "(the scheduler needs root or real-time rights, and at least two processors)\n");
    return 1;
  }
}
