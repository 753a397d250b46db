// WAN teleoperation at 1 kHz: a leader site (this process) and a follower
// site (a child process), each a side's client stepped by a task of the
// public scheduler, engaged, coupled by a peer session over loopback TCP.
// Measured in the same run:
//   - the record's latency from one site's step to the other site's session
//     (each step reads its arm's states first; the scripted arm puts the
//     monotonic time of that read into the wrench the record carries),
//   - the reference: the zenoh layer's one-way latency of the same 70-byte
//     record, put by a raw publisher with the same options from the same
//     task, in blocks alternating with the steps' blocks,
//   - the step time and its heap allocations (task thread), with the scripted
//     arm and then with a simulated robot (the simulator in another process).
//
//   wan_bench [--seconds N]      (default 24 of alternating blocks; needs real-time rights)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include <tavrel/mox/scheduler.h>

#include "bench/common/bench_support.h"
#include "common/sim_process.h"
#include "teleop/fake_arm.h"
#include "teleop_service/pubsub.h"
#include "teleop_service/record_codec.h"
#include "teleop_service/teleop_session.h"
#include "teleop_wan/transparent_wan_client.h"

namespace {

using tavrel::bench::NowNs;
using tavrel::bench::Percentile;
using tavrel::qov_client::CartTeleopData;
using tavrel::qov_client::TransparentWANClient;
namespace ts = tavrel::teleop_service;

constexpr int64_t kBlockNs = 2000000000;  // one block of steps, then one of raw puts
constexpr int64_t kSettleNs = 100000000;  // the start of each block is not measured

// Steps of the block that `now` falls in: even blocks run the client's step,
// odd blocks the raw put. Both processes read the same monotonic clock.
bool StepBlock(int64_t now) { return (now / kBlockNs) % 2 == 0; }
bool Measured(int64_t now) { return now % kBlockNs >= kSettleNs; }

// The scripted arm of the tests, stamping the time of each state read into
// the measured force along x.
class StampingArm : public tavrel::qov_client::testing::FakeArm {
 public:
  void ReadStates(tavrel::mox::RobotStates& out) override {
    states.ext_wrench_in_world_raw[0] = static_cast<double>(NowNs());
    FakeArm::ReadStates(out);
  }
};

// Arrivals of the other site's records, product and raw, stamped on arrival.
class Arrivals {
 public:
  Arrivals(const std::shared_ptr<zenoh::Session>& session, const std::string& product_key,
           const std::string& raw_key) {
    product_.reserve(100000);
    raw_.reserve(100000);
    product_sub_.emplace(Declare(session, product_key, product_));
    raw_sub_.emplace(Declare(session, raw_key, raw_));
  }
  std::vector<double> product() {
    std::lock_guard<std::mutex> lock(mutex_);
    return product_;
  }
  std::vector<double> raw() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
  }

 private:
  zenoh::Subscriber<void> Declare(const std::shared_ptr<zenoh::Session>& session, const std::string& key,
                                  std::vector<double>& into) {
    return session->declare_subscriber(
        zenoh::KeyExpr(key, true),
        [this, &into](const zenoh::Sample& sample) {
          const int64_t now = NowNs();
          CartTeleopData record;
          if (!ts::DecodeRecord(sample.get_payload(), record)) return;
          const double stamp = record.wrench[0];
          // Records of a side not engaged carry no stamp; the block edges are not measured.
          if (!(stamp > 0.0) || !Measured(static_cast<int64_t>(stamp))) return;
          std::lock_guard<std::mutex> lock(mutex_);
          into.push_back((static_cast<double>(now) - stamp) / 1000.0);
        },
        zenoh::closures::none);
  }
  std::mutex mutex_;
  std::vector<double> product_, raw_;
  std::optional<zenoh::Subscriber<void>> product_sub_, raw_sub_;
};

// Step times and allocations of the steps run on the task thread.
struct StepStats {
  std::vector<double> step_us;
  uint64_t steps = 0, allocations = 0;
  StepStats() { step_us.reserve(200000); }
  void Print(const char* side, const char* arm) const {
    std::printf("metric=wan_step_us side=%s arm=%s p50=%.1f p99=%.1f max=%.1f steps=%zu\n", side, arm,
                Percentile(step_us, 50), Percentile(step_us, 99), Percentile(step_us, 100), step_us.size());
    std::printf("metric=wan_step_allocations side=%s arm=%s per_step=%.4f allocations=%lu steps=%lu\n", side, arm,
                steps ? static_cast<double>(allocations) / static_cast<double>(steps) : 0.0,
                static_cast<unsigned long>(allocations), static_cast<unsigned long>(steps));
  }
};

// One site's task: the client's step in even blocks, the raw put in odd ones.
struct SiteTask {
  TransparentWANClient* client = nullptr;
  ts::RealtimePublisher<CartTeleopData>* raw = nullptr;
  CartTeleopData raw_record;
  StepStats stats;
  std::atomic<bool> alternate{true};
  static constexpr uint64_t kWarmSteps = 500;  // the first steps fill the buffers
  uint64_t steps_run = 0;

  void Tick() {
    const int64_t now = NowNs();
    if (!alternate.load() || StepBlock(now)) {
      t_allocations = 0;
      t_counting = true;
      client->Step();
      t_counting = false;
      const int64_t took = NowNs() - now;
      if (++steps_run > kWarmSteps) {
        stats.step_us.push_back(static_cast<double>(took) / 1000.0);
        ++stats.steps;
        stats.allocations += t_allocations;
      }
      return;
    }
    raw_record.wrench[0] = static_cast<double>(NowNs());
    raw_record.timestamp_ms = now / 1000000;
    try {
      raw->Publish(raw_record);
    } catch (...) {
    }
  }
};

void Summarize(const char* direction, Arrivals& arrivals) {
  const std::vector<double> product = arrivals.product(), raw = arrivals.raw();
  const double p50 = Percentile(product, 50), p99 = Percentile(product, 99);
  const double r50 = Percentile(raw, 50), r99 = Percentile(raw, 99);
  std::printf(
      "metric=wan_record_latency_us dir=%s p50=%.1f p99=%.1f records=%zu ref_p50=%.1f ref_p99=%.1f ref_records=%zu "
      "ratio_p50=%.2f ratio_p99=%.2f\n",
      direction, p50, p99, product.size(), r50, r99, raw.size(), r50 > 0 ? p50 / r50 : 0.0, r99 > 0 ? p99 / r99 : 0.0);
  std::fflush(stdout);
}

struct Site {
  std::shared_ptr<ts::TeleopSession> session;
  std::unique_ptr<TransparentWANClient> client;
  std::unique_ptr<ts::RealtimePublisher<CartTeleopData>> raw;
  std::unique_ptr<Arrivals> arrivals;
};

// Serials of this run's pair (unique on the machine: the simulator's DDS domain is shared).
std::pair<std::string, std::string> kPair;
std::string kBase;

Site MakeSite(bool leader, uint32_t port) {
  ts::NetworkCfgStd cfg;
  cfg.is_tcp_server = leader;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = port;
  Site site;
  site.session = std::make_shared<ts::TeleopSession>(cfg);
  const tavrel::qov::Role role = leader ? tavrel::qov::WAN_TELEOP_LEADER : tavrel::qov::WAN_TELEOP_FOLLOWER;
  site.client = std::make_unique<TransparentWANClient>(
      kPair, role, std::make_unique<StampingArm>(),
      std::make_unique<tavrel::qov_client::ZenohPairChannel>(
          site.session->session, tavrel::qov_client::MakePairChannelKeys(kPair.first, kPair.second, role)),
      /*verbose=*/false);
  site.raw = std::make_unique<ts::RealtimePublisher<CartTeleopData>>(
      site.session->session, kBase + (leader ? "/raw_leader_tx" : "/raw_follower_tx"));
  site.arrivals = std::make_unique<Arrivals>(site.session->session, kBase + (leader ? "/follower_tx" : "/leader_tx"),
                                             kBase + (leader ? "/raw_follower_tx" : "/raw_leader_tx"));
  site.client->InitCycle(true);
  site.client->Start();
  if (leader) site.client->Engage(true);
  return site;
}

// Runs `task` at 1 ms on a real-time task of the public scheduler for `seconds`.
void RunTask(SiteTask& task, double seconds) {
  tavrel::mox::Scheduler scheduler;
  scheduler.AddTask([&task] { task.Tick(); }, "StepTeleop[0]", 1, scheduler.max_priority(), -1);
  scheduler.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  scheduler.Stop();
}

uint32_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The leader's step over a simulated robot, engaged, with the follower site
// still running in the child: step time and allocations only.
void RunSimulatedLeader(uint32_t port, double seconds) {
  tavrel::test::SimProcess sim({kPair.first});
  sim.Command(kPair.first + " ready");
  sim.Command(kPair.first + " joints 0 -0.4 0 1.2 0 0.8 0");
  ts::NetworkCfgStd cfg;
  cfg.is_tcp_server = true;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = port;
  auto session = std::make_shared<ts::TeleopSession>(cfg);
  tavrel::qov::NetworkCfgStd public_cfg;
  public_cfg.is_tcp_server = true;
  public_cfg.public_ipv4_address = "127.0.0.1";
  public_cfg.listening_port = port;
  public_cfg.lan_interface_whitelist = {"127.0.0.1"};
  std::unique_ptr<TransparentWANClient> connected;
  for (int attempt = 1; !connected; ++attempt) {
    try {
      connected = std::make_unique<TransparentWANClient>(kPair, session, tavrel::qov::WAN_TELEOP_LEADER, public_cfg,
                                                         false);
    } catch (const std::runtime_error&) {
      if (attempt >= 3) throw;  // a robot not found yet on a busy machine is worth another try
    }
  }
  TransparentWANClient& client = *connected;
  client.Init(true);
  client.Start();
  client.Engage(true);
  sim.Command(kPair.first + " operator_wrench 0 1 0 0 0 0");
  SiteTask task;
  task.client = &client;
  task.alternate = false;
  RunTask(task, seconds);
  if (!client.started()) std::fprintf(stderr, "wan_bench: the simulated leader's step failed\n");
  client.Stop();
  task.stats.Print("leader", "simulated");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 24.0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  spdlog::set_level(spdlog::level::warn);
  const std::string pid = std::to_string(static_cast<long>(getpid()));
  kPair = {"Kappa1-BL" + pid, "Kappa1-BF" + pid};
  kBase = "tavrel_qov/" + kPair.first + "-" + kPair.second;
  const uint32_t port = FreePort();
  int done[2];
  if (pipe(done) != 0) return 1;

  const pid_t child = fork();
  if (child == 0) {
    // The follower site: runs until the leader closes the pipe.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(done[1]);
    Site site = MakeSite(false, port);
    SiteTask task;
    task.client = site.client.get();
    task.raw = site.raw.get();
    tavrel::mox::Scheduler scheduler;
    scheduler.AddTask([&task] { task.Tick(); }, "StepTeleop[0]", 1, scheduler.max_priority(), -1);
    scheduler.Start();
    // Alternating blocks for as long as the leader alternates, then steps only.
    std::thread plain([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
      task.alternate = false;
    });
    char byte = 0;
    while (read(done[0], &byte, 1) > 0) {
    }
    plain.join();
    scheduler.Stop();
    Summarize("leader_to_follower", *site.arrivals);
    task.stats.Print("follower", "scripted");
    std::fflush(stdout);
    _exit(0);
  }
  close(done[0]);
  {
    Site site = MakeSite(true, port);
    SiteTask task;
    task.client = site.client.get();
    task.raw = site.raw.get();
    RunTask(task, seconds);
    Summarize("follower_to_leader", *site.arrivals);
    task.stats.Print("leader", "scripted");
  }
  RunSimulatedLeader(port, std::max(5.0, seconds / 2));
  close(done[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}
