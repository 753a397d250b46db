#include "tools/demo/teleop_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>

#include <tavrel/mox/robot.h>
#include <tavrel/qov/transparent_lan.h>

#include "teleop/transparent_lan_impl.h"
#include "common/sim_process.h"

namespace tavrel {
namespace demo {

std::atomic<bool> g_interrupted{false};

namespace {

using Clock = std::chrono::steady_clock;

const char* const kStartJoints = "0 -0.4 0 1.2 0 0.8 0";
constexpr double kPushForce = 8.0;       // N along x, the operator's hand on the leader
constexpr double kWallDistance = 0.05;   // m ahead of the follower's start
constexpr double kWallStiffness = 3000;  // N/m
constexpr double kSensorOffset = 1.5;    // N on the leader's sensor until it is zeroed
constexpr auto kSamplePeriod = std::chrono::milliseconds(5);
// After the release the arms must agree to this (m), or the follower did not follow.
constexpr double kSettledLimit = 1e-3;
// The push is released only once the leader stands against the wall (slower
// than this over these many samples in a row), as a loaded machine can slow
// the arms; it waits at most kHoldLimit past its plan.
constexpr double kRestSpeed = 0.001;  // m/s
constexpr int kRestSamples = 40;
constexpr double kHoldLimit = 10.0;  // s

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

Eigen::Vector3d Tcp(const mox::Robot& robot) {
  const auto p = robot.states().tcp_pose;
  return Eigen::Vector3d(p[0], p[1], p[2]);
}

// The link gives a robot about 2 s to appear and its first requests 2 s to
// be answered; on a loaded machine either can take longer, so the
// connection is tried up to three times.
std::unique_ptr<qov::TransparentCartesianTeleopLAN> Connect(const std::string& leader, const std::string& follower) {
  for (int attempt = 1;; ++attempt) {
    try {
      return std::make_unique<qov::TransparentCartesianTeleopLAN>(
          std::vector<std::pair<std::string, std::string>>{{leader, follower}}, std::vector<std::string>{"127.0.0.1"});
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      if (what.find("Failed to initialize scheduler") != std::string::npos) {
        Fail(what + " (the scheduler needs root or real-time rights, and at least two processors)");
      }
      const bool slow = what.find("] Failed to connect to [") != std::string::npos ||
                        what.find("] Failed to sync ") != std::string::npos;
      if (!slow || attempt >= 3) throw;
      Say("  robots not found yet, trying again\n");
    }
  }
}

// Everything the run starts, ended in reverse order whatever happened: the
// teleoperation object (its pairs, then its tasks) before the simulator.
struct Session {
  std::unique_ptr<test::SimProcess> sim;
  std::unique_ptr<qov::TransparentCartesianTeleopLAN> teleop;
  std::shared_ptr<mox::Robot> leader, follower;

  ~Session() { Shutdown(); }

  // True when the robots reached IDLE and the simulator left cleanly.
  bool Shutdown() {
    bool clean = true;
    if (teleop) {
      try {
        teleop->Stop();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrel_demo: stopping: %s\n", e.what());
        clean = false;
      }
      teleop.reset();
    }
    for (auto* r : {&leader, &follower}) {
      if (!*r) continue;
      const char* name = r == &leader ? "leader" : "follower";
      if ((*r)->connected() && (*r)->mode() != mox::Mode::IDLE) {
        std::fprintf(stderr, "tavrel_demo: the %s did not reach IDLE\n", name);
        clean = false;
      } else if ((*r)->connected()) {
        Say("%s stopped (IDLE)\n", name);
      }
      r->reset();
    }
    if (sim) {
      const std::string how = sim->End();
      if (how.empty()) {
        Say("simulator ended\n");
      } else {
        std::fprintf(stderr, "tavrel_demo: the simulator %s\n", how.c_str());
        clean = false;
      }
      sim.reset();
    }
    return clean;
  }
};

}  // namespace

void RunTeleoperation(const Options& options, Trace& trace) {
  Session s;
  const std::string tag = std::to_string(static_cast<long>(getpid()));
  const std::string leader_sn = "Kappa1-DEMOL" + tag;
  const std::string follower_sn = "Kappa1-DEMOF" + tag;
  const double T = options.seconds;
  Say("tavrel demo: transparent Cartesian teleoperation of two simulated arms for %d s\n", options.seconds);

  Say("starting the robot-controller simulator (leader %s, follower %s) ...\n", leader_sn.c_str(),
      follower_sn.c_str());
  test::SimOptions sim_options;
  sim_options.program = options.simulator;
  s.sim = std::make_unique<test::SimProcess>(std::vector<std::string>{leader_sn, follower_sn}, sim_options);
  for (const auto& sn : {leader_sn, follower_sn}) {
    // Both arms just powered on at the same posture: booting, then waiting to be enabled.
    s.sim->Command(sn + " ready");
    s.sim->Command(sn + " joints " + kStartJoints);
    s.sim->Command(sn + " boot 200");
  }
  char offset[64];
  std::snprintf(offset, sizeof(offset), "ft_bias %.1f 0 0 0 0 0", kSensorOffset);
  s.sim->Command(leader_sn + " " + offset);  // a sensor offset the zeroing removes

  Say("connecting and starting the 1 ms real-time tasks (about 5 s) ...\n");
  s.teleop = Connect(leader_sn, follower_sn);
  std::tie(s.leader, s.follower) = s.teleop->instances(0);
  const Eigen::Vector3d follower_start = Tcp(*s.follower);
  char wall[96];
  std::snprintf(wall, sizeof(wall), "env wall x %.6f %.0f", follower_start.x() + kWallDistance, kWallStiffness);
  s.sim->Command(follower_sn + " " + wall);
  Say("  the follower has a wall %.0f mm ahead along x (%.0f N/m)\n", kWallDistance * 1000, kWallStiffness);

  Say("initialising: enabling, zeroing the force-torque sensors, real-time Cartesian control ...\n");
  s.teleop->Init(true, qov::ZeroFTSensor::Enable);
  s.teleop->Start();
  qov_client::TransparentLANClient& client = *s.teleop->impl()->clients_[0];
  const uint64_t cycles_before = client.timing().count();

  const Eigen::Vector3d l0 = Tcp(*s.leader), f0 = Tcp(*s.follower);
  const double engage_at = 0.1 * T, push_at = 0.2 * T, release_at = 0.7 * T, disengage_at = 0.85 * T;
  Say("teleoperating: engage at %.1f s, push %.0f N at %.1f s, release at %.1f s, disengage at %.1f s\n", engage_at,
      kPushForce, push_at, release_at, disengage_at);
  const auto t0 = Clock::now();
  bool engaged = false, pushing = false, released = false;
  double settled_gap = 1.0;  // set when the arms rest before disengaging
  double contact_at_release = 0.0, felt_at_release = 0.0, leader_speed_at_release = 0.0;
  double held = 0.0;  // s the plan waited for the leader to rest
  int resting = 0;    // samples in a row the pushed leader stood
  auto next = t0;
  Eigen::Vector3d last_leader = l0;
  for (;;) {
    if (g_interrupted.load()) throw Interrupted{};
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    double t = elapsed - held;
    if (pushing && t >= release_at && resting < kRestSamples && elapsed - release_at < kHoldLimit) {
      held = elapsed - release_at;
      t = release_at;
    }
    if (t >= T) break;
    if (!engaged && t >= engage_at && t < disengage_at) {
      s.teleop->Engage(0, true);
      engaged = true;
    }
    if (!pushing && !released && t >= push_at) {
      char push[64];
      std::snprintf(push, sizeof(push), "operator_wrench %.1f 0 0 0 0 0", kPushForce);
      s.sim->Command(leader_sn + " " + push);
      pushing = true;
    }
    if (pushing && t > release_at) {
      s.sim->Command(leader_sn + " operator_wrench 0 0 0 0 0 0");
      pushing = false;
      released = true;
    }
    if (engaged && t >= disengage_at) {
      // Released: once both arms are at rest they must be where each other is.
      Eigen::Vector3d l = Tcp(*s.leader), f = Tcp(*s.follower);
      for (int still = 0, polls = 0; still < 3 && polls < 150; ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Eigen::Vector3d l2 = Tcp(*s.leader), f2 = Tcp(*s.follower);
        still = (l2 - l).norm() < 1e-6 && (f2 - f).norm() < 1e-6 ? still + 1 : 0;
        l = l2;
        f = f2;
      }
      settled_gap = ((l - l0) - (f - f0)).norm();
      s.teleop->Engage(0, false);
      engaged = false;
      next = Clock::now();
    }
    if (s.teleop->stopped(0)) {
      const qov::TeleopStatus st = s.teleop->GetTeleopStatus(0);
      Fail("the pair stopped by itself: " + st.primary.title + ": " + st.primary.description);
    }

    const Eigen::Vector3d dl = Tcp(*s.leader) - l0, df = Tcp(*s.follower) - f0;
    const mox::RobotStates fs = s.follower->states();
    TraceRow row;
    row.t = t;
    row.leader_dx = dl.x();
    row.follower_dx = df.x();
    row.gap = (dl - df).norm();
    row.operator_force = pushing ? kPushForce : 0.0;
    row.contact_force = fs.ext_wrench_in_world[0];
    row.felt_force = engaged ? row.contact_force : 0.0;  // feedback factor 1
    row.engaged = engaged;
    trace.Add(row);
    if (pushing) {
      contact_at_release = row.contact_force;
      felt_at_release = row.felt_force;
      leader_speed_at_release = (dl - (last_leader - l0)).norm() / std::chrono::duration<double>(kSamplePeriod).count();
      resting = leader_speed_at_release < kRestSpeed ? resting + 1 : 0;
    }
    last_leader = dl + l0;
    next += kSamplePeriod;
    std::this_thread::sleep_until(next);
  }

  const uint64_t cycles = client.timing().count() - cycles_before;
  const double p50 = client.timing().PercentileUs(50), p99 = client.timing().PercentileUs(99);
  const double max = client.timing().MaxUs();
  const uint64_t overruns = client.timing().overruns();
  if (held > 0.0) Say("  the push was held %.2f s past its plan, until the leader stood\n", held);
  Say("stopping ...\n");
  if (!s.Shutdown()) Fail("the demo did not stop cleanly");

  std::vector<double> gaps;
  double travel = 0.0;
  for (const TraceRow& r : trace.rows()) {
    if (r.engaged) gaps.push_back(r.gap * 1000.0);
    travel = std::max(travel, r.follower_dx);
  }
  Say("\nresults\n");
  Say("  tracking error |leader - follower displacement| while engaged (mm): p50=%.4f p99=%.4f max=%.4f\n",
      Percentile(gaps, 50), Percentile(gaps, 99), Percentile(gaps, 100));
  Say("  tracking error after the release, arms at rest: %.4f mm\n", settled_gap * 1000.0);
  Say("  follower travel: %.1f mm (wall at %.0f mm)\n", travel * 1000.0, kWallDistance * 1000.0);
  Say("  contact force on the follower at the end of the push: %.2f N; fed back to the operator: %.2f N "
      "(push %.1f N); leader speed %.1f mm/s\n",
      contact_at_release, felt_at_release, kPushForce, leader_speed_at_release * 1000.0);
  Say("  loop: %llu cycles, step time p50=%.0f us p99=%.0f us max=%.0f us, %llu over the 0.99 ms budget\n",
      static_cast<unsigned long long>(cycles), p50, p99, max, static_cast<unsigned long long>(overruns));

  if (!(travel >= kWallDistance * 0.9)) Fail("the follower did not reach the wall");
  if (!(settled_gap <= kSettledLimit)) Fail("the follower did not settle where the leader is");
  if (!(contact_at_release < -0.6 * kPushForce && contact_at_release > -1.4 * kPushForce)) {
    Fail("the contact force did not balance the operator's push");
  }
  if (cycles < static_cast<uint64_t>(T * 500)) Fail("the control loop ran too few cycles");
}

}  // namespace demo
}  // namespace tavrel
