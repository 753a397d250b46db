// Scheduler benchmark: a 1 ms periodic task at the public scheduler's task
// priority (timer at the SCHED_FIFO maximum on processor 1, task one below,
// unpinned), measured against cyclictest at the same priority and interval in
// the same run. Also counts heap allocations per task cycle after warm-up.
//
//   scheduler_bench [--cycles N] [--task-cpu C]
//     N: cycles measured (default 12000, at least 2000)
//     C: processor of the task (default -1, unpinned, as the teleoperation
//        tasks run; 1 puts it beside the timer thread, which only the core
//        allows, to show the cost of the cross-processor wake-up)
//
// Prints one summary line per metric. Needs root (real-time rights) and
// cyclictest (Debian rt-tests) on the PATH.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/scheduler_core.h"

// ---- Heap allocation counter for the whole process ----
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kIntervalUs = 1000;
constexpr size_t kWarmup = 1000;

struct Series {
  std::vector<double> latency_us;  // wake-up minus deadline, per cycle
  size_t missed = 0;               // cycles that woke after the next deadline
};

struct Summary {
  double p50, p99, p999, max, stddev;
};

Summary Summarise(std::vector<double> v) {
  Summary s{0, 0, 0, 0, 0};
  if (v.empty()) return s;
  double mean = 0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double var = 0;
  for (double x : v) var += (x - mean) * (x - mean);
  s.stddev = std::sqrt(var / static_cast<double>(v.size()));
  std::sort(v.begin(), v.end());
  auto at = [&](double p) {
    const size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
  };
  s.p50 = at(50);
  s.p99 = at(99);
  s.p999 = at(99.9);
  s.max = v.back();
  return s;
}

// Consecutive latency differences are the period's deviation from 1 ms.
std::vector<double> PeriodJitter(const std::vector<double>& latency_us) {
  std::vector<double> out;
  for (size_t i = 1; i < latency_us.size(); ++i) out.push_back(std::abs(latency_us[i] - latency_us[i - 1]));
  return out;
}

// Holds the processors out of deep idle states while it lives, as cyclictest
// does for its own run, so both are measured under the same conditions.
class CpuLatencyHold {
 public:
  CpuLatencyHold() {
    fd_ = open("/dev/cpu_dma_latency", O_WRONLY);
    if (fd_ >= 0) {
      const int32_t zero = 0;
      if (write(fd_, &zero, sizeof(zero)) != sizeof(zero)) {
        close(fd_);
        fd_ = -1;
      }
    }
  }
  ~CpuLatencyHold() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct OurRun {
  Series series;
  std::vector<double> trigger_to_wake_us;  // second hop: timer's post to the task's wake-up
  double allocs_per_cycle = -1;
  size_t allocs = 0;
  size_t measured_cycles = 0;
  size_t ticks_not_served = 0;
};

OurRun RunOurs(size_t cycles, int task_priority, int timer_priority, int task_cpu) {
  using tavrel::scheduler::PosixThread;
  using tavrel::scheduler::SchedulerTask;
  using tavrel::scheduler::ZelScheduler;

  OurRun run;
  const size_t total = cycles + kWarmup;
  std::vector<int64_t> start_ns(total, 0);  // task thread writes; main reads after stop
  std::vector<double> hop_us(total, 0.0);    // task thread writes; main reads after stop
  std::atomic<size_t> done{0};
  std::atomic<uint64_t> allocs_at_warmup{0};
  std::atomic<uint64_t> allocs_at_end{0};
  std::atomic<SchedulerTask*> self{nullptr};
  std::atomic<double> first_deadline{0.0};

  ZelScheduler core;
  core.setSettleTimes(200, 100);
  if (core.init(ZelScheduler::Attr{timer_priority, 1}, 1).code != 100000) {
    std::fprintf(stderr, "scheduler_bench: scheduler init failed (root needed)\n");
    std::exit(1);
  }
  auto task = core.addTask(
      [&]() -> ZelSt {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        const size_t n = done.load(std::memory_order_relaxed);
        if (n < total) {
          if (n == 0) first_deadline.store(self.load()->latency().wakeDeadline);
          start_ns[n] = now;
          hop_us[n] = self.load()->latency().currentLatency * 1e6;
          if (n == kWarmup) allocs_at_warmup.store(g_allocations.load(std::memory_order_relaxed));
          if (n == total - 1) allocs_at_end.store(g_allocations.load(std::memory_order_relaxed));
        }
        done.store(n + 1, std::memory_order_release);
        return _MakeZelState(kZelOk);
      },
      PosixThread::Attr{"BenchStep", task_priority, task_cpu}, 1);
  self.store(task.get());
  if (core.start().code != 100000) {
    std::fprintf(stderr, "scheduler_bench: scheduler start failed\n");
    std::exit(1);
  }
  while (done.load(std::memory_order_acquire) < total) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  core.stop();

  // The tick deadlines lie on an exact 1 ms grid from the first one.
  const double d0_ns = first_deadline.load() * 1e9;
  for (size_t k = kWarmup; k < total; ++k) {
    const double deadline = d0_ns + static_cast<double>(k) * kIntervalUs * 1000.0;
    const double lat_us = (static_cast<double>(start_ns[k]) - deadline) / 1000.0;
    run.series.latency_us.push_back(lat_us);
    run.trigger_to_wake_us.push_back(hop_us[k]);
    if (lat_us > kIntervalUs) ++run.series.missed;
  }
  run.measured_cycles = total - 1 - kWarmup;
  run.allocs = allocs_at_end.load() - allocs_at_warmup.load();
  run.allocs_per_cycle = static_cast<double>(run.allocs) / static_cast<double>(run.measured_cycles);
  return run;
}

Series RunCyclictest(size_t cycles, int priority) {
  Series s;
  const std::string cmd = "cyclictest -m -q -v -p " + std::to_string(priority) + " -i " +
                          std::to_string(kIntervalUs) + " -l " + std::to_string(cycles + kWarmup) + " 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "scheduler_bench: cannot run cyclictest\n");
    std::exit(1);
  }
  char line[256];
  size_t n = 0;
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    // Verbose lines read "task:count:latency_us".
    unsigned thread = 0;
    unsigned long count = 0;
    long value = 0;
    if (std::sscanf(line, " %u: %lu: %ld", &thread, &count, &value) == 3) {
      if (n++ < kWarmup) continue;
      s.latency_us.push_back(static_cast<double>(value));
      if (value > kIntervalUs) ++s.missed;
    }
  }
  const int rc = pclose(pipe);
  if (rc != 0 || s.latency_us.empty()) {
    std::fprintf(stderr, "scheduler_bench: cyclictest failed (rc=%d); is rt-tests installed?\n", rc);
    std::exit(1);
  }
  return s;
}

double Ratio(double ours, double ref) { return ref > 0 ? ours / ref : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  size_t cycles = 12000;
  int task_cpu = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--task-cpu") == 0 && i + 1 < argc) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < -1 || v > 1023) {
        std::fprintf(stderr, "scheduler_bench: --task-cpu must be -1..1023\n");
        return 2;
      }
      task_cpu = static_cast<int>(v);
      continue;
    }
    if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 2000 || v > 10000000) {
        std::fprintf(stderr, "scheduler_bench: --cycles must be 2000..10000000\n");
        return 2;
      }
      cycles = static_cast<size_t>(v);
    } else {
      std::fprintf(stderr, "usage: scheduler_bench [--cycles N] [--task-cpu C]\n");
      return 2;
    }
  }
  const int fifo_max = sched_get_priority_max(SCHED_FIFO);
  const int task_priority = fifo_max - 1;  // the highest priority a caller may give a task
  std::printf("# %zu cycles of 1 ms after %zu warm-up cycles; task priority %d on cpu %d, timer %d on cpu 1\n",
              cycles, kWarmup, task_priority, task_cpu, fifo_max);
  std::fflush(stdout);

  OurRun ours;
  {
    CpuLatencyHold hold;
    std::printf("# processors held out of deep idle during our run: %s (cyclictest does the same)\n",
                hold.held() ? "yes" : "no");
    std::fflush(stdout);
    ours = RunOurs(cycles, task_priority, fifo_max, task_cpu);
  }
  const Series ref = RunCyclictest(cycles, task_priority);

  const Summary lo = Summarise(ours.series.latency_us);
  const Summary lr = Summarise(ref.latency_us);
  const Summary jo = Summarise(PeriodJitter(ours.series.latency_us));
  const Summary jr = Summarise(PeriodJitter(ref.latency_us));

  std::printf(
      "metric=wakeup_latency_us p50=%.1f p99=%.1f p99.9=%.1f max=%.1f ref_p50=%.1f ref_p99=%.1f ref_p99.9=%.1f "
      "ref_max=%.1f ratio_p99=%.2f\n",
      lo.p50, lo.p99, lo.p999, lo.max, lr.p50, lr.p99, lr.p999, lr.max, Ratio(lo.p99, lr.p99));
  std::printf(
      "metric=period_jitter_us p50=%.1f p99=%.1f max=%.1f stddev=%.2f ref_p50=%.1f ref_p99=%.1f ref_max=%.1f "
      "ref_stddev=%.2f ratio_p99=%.2f\n",
      jo.p50, jo.p99, jo.max, jo.stddev, jr.p50, jr.p99, jr.max, jr.stddev, Ratio(jo.p99, jr.p99));
  const Summary hop = Summarise(ours.trigger_to_wake_us);
  std::printf("metric=trigger_to_wake_us p50=%.1f p99=%.1f p99.9=%.1f max=%.1f\n", hop.p50, hop.p99, hop.p999,
              hop.max);
  std::printf("metric=missed_cycles value=%zu ref_value=%zu cycles=%zu\n", ours.series.missed, ref.missed,
              ours.series.latency_us.size());
  std::printf("metric=heap_allocs_per_cycle value=%.4f allocations=%zu cycles=%zu\n", ours.allocs_per_cycle,
              ours.allocs, ours.measured_cycles);
  return 0;
}
