// The transparent LAN cycle at 1 kHz: two pairs of simulated arms (the
// simulator in another process, DDS on loopback), each pair's Step run by a
// task of the public scheduler, engaged, with the leaders pushed back and
// forth. Measured in the same run:
//   - the step time of each cycle and its heap allocations (task thread),
//   - the cycles slower than the 0.99 ms budget,
//   - the scheduler's wake-up lateness against the 1 ms grid,
//   - the reference: a third task that writes the same motion-commands
//     message twice per cycle (one per robot of a pair) with a raw DDS
//     writer of the same QoS and transport, to a reader in another process.
//
//   lan_cycle_bench [--seconds N]      (default 60; needs real-time rights)
#include <cstring>

#include <spdlog/spdlog.h>

#include <tavrel/mox/scheduler.h>

#include "bench/common/bench_support.h"
#include "common/sim_process.h"
#include "teleop/transparent_lan_client.h"

using namespace tavrel::bench;

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw-subscriber") == 0 && i + 1 < argc) return RunRawSubscriber(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
  }
  if (seconds < 1 || seconds > 3600) {
    std::fprintf(stderr, "usage: lan_cycle_bench [--seconds 1..3600]\n");
    return 2;
  }
  if (!AllocationCounterWorks()) {
    std::fprintf(stderr, "allocation counter does not work\n");
    return 1;
  }
  setenv("SKIP_DEFAULT_XML_FILE", "1", 1);
  spdlog::set_level(spdlog::level::warn);

  const std::string pid = std::to_string(static_cast<long>(getpid()));
  const std::vector<std::string> serials = {"Kappa1-BL0" + pid, "Kappa1-BF0" + pid, "Kappa1-BL1" + pid,
                                            "Kappa1-BF1" + pid};
  tavrel::test::SimProcess sim(serials);
  for (const auto& sn : serials) {
    sim.Command(sn + " ready");
    sim.Command(sn + " joints 0 -0.4 0 1.2 0 0.8 0");
  }
  std::vector<std::unique_ptr<tavrel::qov_client::TransparentLANClient>> pairs;
  for (int i = 0; i < 2; ++i) {
    pairs.push_back(std::make_unique<tavrel::qov_client::TransparentLANClient>(
        serials[2 * i], serials[2 * i + 1], std::vector<std::string>{"127.0.0.1"}));
    pairs.back()->Init(true);
  }

  // The reference writer and its reader in another process.
  RawReference raw("lan_cycle_bench", "rt/lan_bench_raw/" + pid);
  if (!raw.ready()) {
    std::fprintf(stderr, "raw subscriber did not start\n");
    return 1;
  }
  // The message a pair's cycle sends: one Cartesian command.
  mox_msgs::msg::MotionCommands msg;
  msg.cartesian_commands().pose() = {0.5f, 0.0f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f};

  const size_t capacity = static_cast<size_t>(seconds) * 1000;
  TaskRecord rec0(capacity), rec1(capacity), ref(capacity);
  TaskRecord* records[2] = {&rec0, &rec1};
  auto pair_task = [&](int i) {
    return [&, i] { records[i]->Measure([&] { pairs[static_cast<size_t>(i)]->Step(); }); };
  };
  tavrel::mox::Scheduler scheduler;
  const int top = scheduler.max_priority();
  scheduler.AddTask(pair_task(0), "StepTeleop[0]", 1, top, -1);
  scheduler.AddTask(pair_task(1), "StepTeleop[1]", 1, top - 1, -1);
  scheduler.AddTask(
      [&] {
        ref.Measure([&] {
          raw.Write(msg);
          raw.Write(msg);
        });
      },
      "RawReference", 1, top - 2, -1);
  scheduler.Start();
  for (auto& pair : pairs) {
    pair->Start();
    pair->Engage(true);
  }

  // Warm-up, then the measured run with the leaders pushed back and forth.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (TaskRecord* r : {&rec0, &rec1, &ref}) r->measuring.store(true);
  for (int s = 0; s < seconds; ++s) {
    const char* push = s % 2 == 0 ? " operator_wrench 3 0 0 0 0 0" : " operator_wrench -3 0 0 0 0 0";
    sim.Command(serials[0] + push);
    sim.Command(serials[2] + push);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (TaskRecord* r : {&rec0, &rec1, &ref}) r->measuring.store(false);
  scheduler.Stop();
  bool still_started = true;
  for (auto& pair : pairs) still_started = still_started && pair->started();
  for (auto& pair : pairs) pair->Stop();

  std::vector<double> steps, wake;
  uint64_t allocations = 0;
  size_t overruns = 0;
  for (TaskRecord* r : records) {
    steps.insert(steps.end(), r->work_us.begin(), r->work_us.end());
    const std::vector<double> late = Lateness(r->wake_ns);
    wake.insert(wake.end(), late.begin(), late.end());
    allocations += r->allocations;
  }
  for (double us : steps) overruns += us > 990.0;
  const double p50 = Percentile(steps, 50), p99 = Percentile(steps, 99), max = Percentile(steps, 100);
  const double ref50 = Percentile(ref.work_us, 50), ref99 = Percentile(ref.work_us, 99);
  std::printf("pairs=2 seconds=%d steps=%zu pairs_still_started=%d\n", seconds, steps.size(), still_started ? 1 : 0);
  std::printf("metric=lan_step_us p50=%.2f p99=%.2f max=%.2f ref_p50=%.2f ref_p99=%.2f ratio=%.2f\n", p50, p99, max,
              ref50, ref99, ref99 > 0 ? p99 / ref99 : 0.0);
  std::printf("metric=lan_step_allocations total=%llu per_step=%.4f ref_total=%llu\n",
              static_cast<unsigned long long>(allocations),
              steps.empty() ? 0.0 : static_cast<double>(allocations) / static_cast<double>(steps.size()),
              static_cast<unsigned long long>(ref.allocations));
  std::printf("metric=lan_overruns count=%zu of=%zu budget_us=990\n", overruns, steps.size());
  std::printf("metric=scheduler_wakeup_us p50=%.1f p99=%.1f max=%.1f\n", Percentile(wake, 50), Percentile(wake, 99),
              Percentile(wake, 100));
  return still_started ? 0 : 1;
}
