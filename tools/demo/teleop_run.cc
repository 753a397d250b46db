#include "tools/demo/teleop_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>

#include <tavrel/mox/robot.h>
#include <tavrel/qov/transparent_lan.h>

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
// The simulator's records of received commands are read this often (in
// samples), so no answer grows with the length of the run.
constexpr int kLogReadEvery = 40;
constexpr double kPeriodMs = 1.0;
// A command that came more than half a period after its due time: its cycle
// was late for the robot.
constexpr double kLateMs = 1.5 * kPeriodMs;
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

// The commands a simulated robot received, read from its records as they come.
struct ReceivedLog {
  explicit ReceivedLog(std::string sn) : serial(std::move(sn)) {}
  std::string serial;
  size_t next = 0;  // the first record not read yet
  std::vector<ReceivedCommand> commands;

  void Read(test::SimProcess& sim) {
    const std::vector<std::string> lines = sim.Command(serial + " cartesian_log " + std::to_string(next));
    std::string bad;
    if (!ParseCartesianLog(lines, commands, bad)) Fail("the simulator's record of " + serial + " is unreadable: " + bad);
    next += lines.size();
  }
};

// Everything the run starts, ended in reverse order whatever happened: the
// teleoperation object (its pairs, then its tasks) before the simulator.
struct Session {
  std::unique_ptr<test::SimProcess> sim;
  std::unique_ptr<qov::TransparentCartesianTeleopLAN> teleop;
  std::shared_ptr<mox::Robot> leader, follower;

  ~Session() {
    StopRobots();
    EndSimulator();
  }

  // True when the robots reached IDLE.
  bool StopRobots() {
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
    return clean;
  }

  // True when the simulator left cleanly.
  bool EndSimulator() {
    if (!sim) return true;
    const std::string how = sim->End();
    sim.reset();
    if (!how.empty()) {
      std::fprintf(stderr, "tavrel_demo: the simulator %s\n", how.c_str());
      return false;
    }
    Say("simulator ended\n");
    return true;
  }
};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Each sample gets the velocity of the latest command the leader had
// received when it was taken (both times on the steady clock of this machine).
void PlaceCommands(const std::vector<ReceivedCommand>& commands, std::vector<TraceRow>& rows) {
  size_t next = 0;
  double vx = std::numeric_limits<double>::quiet_NaN();
  for (TraceRow& row : rows) {
    while (next < commands.size() && commands[next].receive_ns <= row.steady_ns) vx = commands[next++].vx;
    row.leader_cmd_vx = vx;
  }
}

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
  trace.wall_mm = kWallDistance * 1000.0;
  Say("  the follower has a wall %.0f mm ahead along x (%.0f N/m)\n", kWallDistance * 1000, kWallStiffness);

  Say("initialising: enabling, zeroing the force-torque sensors, real-time Cartesian control ...\n");
  s.teleop->Init(true, qov::ZeroFTSensor::Enable);
  // What the robots receive from here on is what the loop sent them.
  ReceivedLog leader_log{leader_sn}, follower_log{follower_sn};
  for (const auto& sn : {leader_sn, follower_sn}) s.sim->Command(sn + " clear_records");
  s.teleop->Start();

  const Eigen::Vector3d l0 = Tcp(*s.leader), f0 = Tcp(*s.follower);
  const double engage_at = 0.1 * T, push_at = 0.2 * T, release_at = 0.7 * T, disengage_at = 0.85 * T;
  Say("teleoperating: engage at %.1f s, push %.0f N at %.1f s, release at %.1f s, disengage at %.1f s\n", engage_at,
      kPushForce, push_at, release_at, disengage_at);
  const auto t0 = Clock::now();
  bool engaged = false, pushing = false, released = false;
  double settled_gap = 1.0;  // set when the arms rest before disengaging
  int64_t release_ns = 0;    // when the push ended
  double leader_force_at_release = 0.0, contact_at_release = 0.0, leader_speed_at_release = 0.0;
  double held = 0.0;  // s the plan waited for the leader to rest
  int resting = 0;    // samples in a row the pushed leader stood
  int samples = 0;
  auto next = t0;
  Eigen::Vector3d last_leader = l0;
  for (;;) {
    if (g_interrupted.load()) throw Interrupted{};
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // The plan's clock: it stands while the pushed leader has not come to rest.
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
      release_ns = SteadyNs();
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

    const mox::RobotStates ls = s.leader->states(), fs = s.follower->states();
    const Eigen::Vector3d dl = Eigen::Vector3d(ls.tcp_pose[0], ls.tcp_pose[1], ls.tcp_pose[2]) - l0;
    const Eigen::Vector3d df = Eigen::Vector3d(fs.tcp_pose[0], fs.tcp_pose[1], fs.tcp_pose[2]) - f0;
    TraceRow row;
    row.t = std::chrono::duration<double>(Clock::now() - t0).count();
    row.steady_ns = SteadyNs();
    row.leader_dx = dl.x();
    row.follower_dx = df.x();
    row.gap = (dl - df).norm();
    row.leader_force = ls.ext_wrench_in_world[0];
    row.contact_force = fs.ext_wrench_in_world[0];
    row.leader_vx = ls.tcp_velocity[0];
    row.engaged = engaged;
    trace.Add(row);
    if (pushing) {
      leader_force_at_release = row.leader_force;
      contact_at_release = row.contact_force;
      leader_speed_at_release = std::fabs(row.leader_vx);
      // Whether the leader stands is judged from its positions, as its
      // reported velocity could lag.
      const double moved = (dl - (last_leader - l0)).norm() / std::chrono::duration<double>(kSamplePeriod).count();
      resting = moved < kRestSpeed ? resting + 1 : 0;
    }
    last_leader = dl + l0;
    if (++samples % kLogReadEvery == 0) {
      leader_log.Read(*s.sim);
      follower_log.Read(*s.sim);
    }
    next += kSamplePeriod;
    std::this_thread::sleep_until(next);
  }

  if (held > 0.0) Say("  the push was held %.2f s past its plan, until the leader stood\n", held);
  Say("stopping ...\n");
  const bool stopped_cleanly = s.StopRobots();
  // Stopped: nothing more is streamed, the records are complete.
  leader_log.Read(*s.sim);
  follower_log.Read(*s.sim);
  if (!s.EndSimulator() || !stopped_cleanly) Fail("the demo did not stop cleanly");
  PlaceCommands(leader_log.commands, trace.rows());

  std::vector<double> gaps;
  double travel = 0.0;
  for (const TraceRow& r : trace.rows()) {
    if (r.engaged) gaps.push_back(r.gap * 1000.0);
    travel = std::max(travel, r.follower_dx);
  }
  // The leader's commands: the fastest along x while pushed, the last before
  // the release, and the largest wrench component of all.
  double cmd_peak = 0.0, cmd_at_release = 0.0, wrench_max = 0.0;
  for (const ReceivedCommand& c : leader_log.commands) {
    if (c.receive_ns <= release_ns) {
      cmd_peak = std::max(cmd_peak, c.vx);
      cmd_at_release = c.vx;
    }
    wrench_max = std::max(wrench_max, c.wrench_max);
  }
  const IntervalStats li = Intervals(leader_log.commands, kLateMs);
  const IntervalStats fi = Intervals(follower_log.commands, kLateMs);

  Say("\nresults\n");
  Say("  tracking error |leader - follower displacement| while engaged (mm): p50=%.4f p99=%.4f max=%.4f\n",
      Percentile(gaps, 50), Percentile(gaps, 99), Percentile(gaps, 100));
  Say("  tracking error after the release, arms at rest: %.4f mm\n", settled_gap * 1000.0);
  Say("  follower travel: %.1f mm (wall at %.0f mm)\n", travel * 1000.0, kWallDistance * 1000.0);
  Say("  at the end of the push (%.1f N): leader's force sensor %.2f N, contact force on the follower %.2f N, "
      "leader speed %.1f mm/s\n",
      kPushForce, leader_force_at_release, contact_at_release, leader_speed_at_release * 1000.0);
  Say("  feedback, as the leader received it: velocity along x commanded by the loop %.1f mm/s at its fastest "
      "under the push, %.1f mm/s at its end; largest wrench component commanded %.3f\n",
      cmd_peak * 1000.0, cmd_at_release * 1000.0, wrench_max);
  for (const auto& [name, st] : {std::make_pair("leader", li), std::make_pair("follower", fi)}) {
    Say("  commands the %s received: %zu, interval p50=%.3f ms p99=%.3f ms max=%.3f ms, %zu later than %.1f ms\n",
        name, st.commands, st.p50_ms, st.p99_ms, st.max_ms, st.late, kLateMs);
  }
  if (li.late + fi.late > 0) {
    Say("  warning: %zu commands came late (more than %.1f ms after the one before): this machine was too loaded "
        "for a clean 1 ms loop\n", li.late + fi.late, kLateMs);
  }

  if (!(travel >= kWallDistance * 0.9)) Fail("the follower did not reach the wall");
  if (!(settled_gap <= kSettledLimit)) Fail("the follower did not settle where the leader is");
  if (!(contact_at_release < -0.6 * kPushForce && contact_at_release > -1.4 * kPushForce)) {
    Fail("the contact force did not balance the operator's push");
  }
  if (li.commands < static_cast<size_t>(T * 500)) Fail("the leader received too few commands");
}

}  // namespace demo
}  // namespace tavrel
