#include "tools/demo/teleop_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <exception>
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

namespace {

using Clock = std::chrono::steady_clock;

const char* const kStartJoints = "0 -0.4 0 1.2 0 0.8 0";
constexpr double kPushForce = 8.0;       // N along x, the operator's hand on the leader
constexpr double kWallDistance = 0.05;   // m ahead of the follower's start
constexpr double kWallStiffness = 3000;  // N/m
constexpr double kSensorOffset = 1.5;    // N on the leader's sensor until it is zeroed
constexpr auto kSamplePeriod = std::chrono::milliseconds(5);
// The plan's clock moves on by at most this per sample: a stall of this
// thread on a loaded machine delays the plan, and never takes it past a
// phase (the release, the judgement of the arms) unseen.
constexpr double kMaxPlanStep = 0.05;  // s
// The simulator's records of received commands are read this often (in
// samples), so no answer grows with the length of the run.
constexpr int kLogReadEvery = 40;
constexpr double kPeriodMs = 1.0;
// A command that came more than half a period after its due time: its cycle
// was late for the robot.
constexpr double kLateMs = 1.5 * kPeriodMs;
// After the release, once at rest, the arms must agree to this (m), or the
// follower did not follow.
constexpr double kSettledLimit = 1e-3;
// The push is released only once the leader stands against the wall (slower
// than this over these many samples in a row), as a loaded machine can slow
// the arms; it waits at most kHoldLimit past its plan.
constexpr double kRestSpeed = 0.001;  // m/s
constexpr int kRestSamples = 40;
constexpr double kHoldLimit = 10.0;  // s
// After the release the arms are judged once at rest: each within
// kStillTolerance of where it stood for kStillFor, over at least
// kStillSamples new samples, while the simulator took the loop's commands to
// both with no gap over kCommandGapLimit (a simulator that takes no commands
// holds its arms still too). The plan waits for that at most kSettleLimit.
constexpr double kStillTolerance = 10e-6;  // m
constexpr auto kStillFor = std::chrono::milliseconds(300);
constexpr int kStillSamples = 20;
constexpr auto kCommandGapLimit = std::chrono::milliseconds(50);
constexpr double kSettleLimit = 5.0;  // s
// How often a stop request is looked for while Init runs.
constexpr auto kStopLookPeriod = std::chrono::milliseconds(20);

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
      ThrowIfStopAsked();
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

// Init, while a second thread looks for a stop request and hands it to the
// library: its Stop, safe beside Init, ends Init before the next step
// (Interrupted is thrown then; the session stops the pair again at its end,
// which reports an error of that Stop). A request that came as Init began
// may let it complete: the next look for a stop request takes it.
void InitUnlessStopped(qov::TransparentCartesianTeleopLAN& teleop) {
  std::atomic<bool> init_over{false};
  std::thread watcher([&] {
    while (!init_over.load()) {
      if (g_stop_signal.load() != 0) {
        TellStop();
        try {
          teleop.Stop();
        } catch (const std::exception&) {
          // The session's own Stop at its end meets the error again and says it.
        }
        return;
      }
      std::this_thread::sleep_for(kStopLookPeriod);
    }
  });
  std::exception_ptr init_error;
  try {
    teleop.Init(true, qov::ZeroFTSensor::Enable);
  } catch (...) {
    init_error = std::current_exception();
  }
  init_over.store(true);
  watcher.join();
  ThrowIfStopAsked();
  if (init_error) std::rethrow_exception(init_error);
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Each sample gets the velocity of the latest command the leader had
// received when it was taken (both times on the steady clock of this
// machine). The trace starts at the first sample taken after the first
// command arrived: before it there is no commanded velocity to show.
void PlaceCommands(const std::vector<ReceivedCommand>& commands, std::vector<TraceRow>& rows) {
  size_t next = 0, first = rows.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    while (next < commands.size() && commands[next].receive_ns <= rows[i].steady_ns) ++next;
    if (next == 0) continue;
    if (first == rows.size()) first = i;
    rows[i].leader_cmd_vx = commands[next - 1].vx;
  }
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first));
}

// True when a robot received commands throughout [from_ns, to_ns], none
// more than `gap_ns` after the one before.
bool CommandsCameThroughout(const std::vector<ReceivedCommand>& commands, int64_t from_ns, int64_t to_ns,
                            int64_t gap_ns) {
  int64_t last = from_ns;
  for (const ReceivedCommand& c : commands) {
    if (c.receive_ns <= from_ns) continue;
    if (c.receive_ns - last > gap_ns) return false;
    last = c.receive_ns;
  }
  return to_ns - last <= gap_ns;
}

// Whether both arms stand still, from their new samples: the stretch since
// each stood within kStillTolerance of where the stretch began.
struct StillWatch {
  Eigen::Vector3d leader_anchor = Eigen::Vector3d::Zero(), follower_anchor = Eigen::Vector3d::Zero();
  int64_t since_ns = -1;
  int samples = 0;

  void Add(const Eigen::Vector3d& leader, const Eigen::Vector3d& follower, int64_t now_ns) {
    if (since_ns < 0 || (leader - leader_anchor).norm() > kStillTolerance ||
        (follower - follower_anchor).norm() > kStillTolerance) {
      leader_anchor = leader;
      follower_anchor = follower;
      since_ns = now_ns;
      samples = 0;
    }
    ++samples;
  }
  bool Still(int64_t now_ns) const {
    return since_ns >= 0 && samples >= kStillSamples &&
           now_ns - since_ns >= std::chrono::duration_cast<std::chrono::nanoseconds>(kStillFor).count();
  }
};

std::string Join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

}  // namespace

void RunTeleoperation(const Options& options, Trace& trace) {
  Session s;
  const std::string tag = std::to_string(static_cast<long>(getpid()));
  const std::string leader_sn = "Kappa1-DEMOL" + tag;
  const std::string follower_sn = "Kappa1-DEMOF" + tag;
  const double T = options.seconds;
  Say("tavrel demo: transparent Cartesian teleoperation of two simulated arms for %d s\n", options.seconds);

  ThrowIfStopAsked();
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

  ThrowIfStopAsked();
  Say("connecting and starting the 1 ms real-time tasks (about 5 s) ...\n");
  s.teleop = Connect(leader_sn, follower_sn);
  std::tie(s.leader, s.follower) = s.teleop->instances(0);
  const Eigen::Vector3d follower_start = Tcp(*s.follower);
  char wall[96];
  std::snprintf(wall, sizeof(wall), "env wall x %.6f %.0f", follower_start.x() + kWallDistance, kWallStiffness);
  s.sim->Command(follower_sn + " " + wall);
  trace.wall_mm = kWallDistance * 1000.0;
  Say("  the follower has a wall %.0f mm ahead along x (%.0f N/m)\n", kWallDistance * 1000, kWallStiffness);

  ThrowIfStopAsked();
  Say("initialising: enabling, zeroing the force-torque sensors, real-time Cartesian control ...\n");
  InitUnlessStopped(*s.teleop);
  // What the robots receive from here on is what the loop sent them.
  ReceivedLog leader_log{leader_sn}, follower_log{follower_sn};
  for (const auto& sn : {leader_sn, follower_sn}) s.sim->Command(sn + " clear_records");
  ThrowIfStopAsked();
  s.teleop->Start();

  const Eigen::Vector3d l0 = Tcp(*s.leader), f0 = Tcp(*s.follower);
  const double engage_at = 0.1 * T, push_at = 0.2 * T, release_at = 0.7 * T, disengage_at = 0.85 * T;
  Say("teleoperating: engage at %.1f s, push %.0f N at %.1f s, release at %.1f s, disengage at %.1f s "
      "(plan time: it waits for the arms where said)\n",
      engage_at, kPushForce, push_at, release_at, disengage_at);
  const auto t0 = Clock::now();
  bool engaged = false, pushing = false, released = false, judged = false;
  double plan = 0.0;        // the plan's clock: it stands while it waits for the arms
  double push_held = 0.0;   // s the plan waited for the pushed leader to rest
  int64_t push_ns = 0, release_ns = 0;
  double settled_gap = 1.0, settle_s = 0.0;  // set when the released arms are judged
  bool came_to_rest = false;
  double leader_force_at_release = 0.0, contact_at_release = 0.0, leader_speed_at_release = 0.0;
  int resting = 0;  // new samples in a row the pushed leader stood
  StillWatch still;
  int64_t last_log_read_ns = 0;
  mox::ServerTime leader_seen{}, follower_seen{};
  bool any_row = false;
  int samples = 0;
  auto last = t0, next = t0;
  Eigen::Vector3d last_leader = l0;
  int64_t last_row_ns = SteadyNs();
  for (;;) {
    ThrowIfStopAsked();
    const auto now = Clock::now();
    const double dt = std::chrono::duration<double>(now - last).count();
    last = now;
    const bool wait_for_leader = pushing && plan >= release_at && resting < kRestSamples && push_held < kHoldLimit;
    const bool wait_for_rest = released && !judged && plan >= disengage_at;
    if (wait_for_leader) {
      push_held += dt;
    } else if (!wait_for_rest) {
      plan += std::min(dt, kMaxPlanStep);
    }
    if (plan >= T) break;
    if (!engaged && !judged && plan >= engage_at) {
      s.teleop->Engage(0, true);
      engaged = true;
      Say("  engaged\n");
    }
    if (!pushing && !released && plan >= push_at) {
      char push[64];
      std::snprintf(push, sizeof(push), "operator_wrench %.1f 0 0 0 0 0", kPushForce);
      s.sim->Command(leader_sn + " " + push);
      push_ns = SteadyNs();
      pushing = true;
      Say("  pushing the leader with %.0f N\n", kPushForce);
    }
    if (pushing && plan >= release_at && !wait_for_leader) {
      if (push_held > 0.0) Say("  the push was held %.2f s past its plan, until the leader stood\n", push_held);
      release_ns = SteadyNs();
      s.sim->Command(leader_sn + " operator_wrench 0 0 0 0 0 0");
      if (options.stuck_follower) {
        // A follower whose drives stopped following: back where it started,
        // deaf to the loop.
        s.sim->Command(follower_sn + " ignore_motion 1");
        s.sim->Command(follower_sn + " joints " + kStartJoints);
        Say("  the follower stops following (--stuck-follower)\n");
      }
      pushing = false;
      released = true;
      Say("  released\n");
    }
    if (s.teleop->stopped(0)) {
      const qov::TeleopStatus st = s.teleop->GetTeleopStatus(0);
      Fail("the pair stopped by itself: " + st.primary.title + ": " + st.primary.description);
    }

    // A row holds a new sample of each arm, with the time it was read: a
    // sample already written is not written again.
    const mox::RobotStates ls = s.leader->states(), fs = s.follower->states();
    const auto read_at = Clock::now();
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(read_at.time_since_epoch()).count();
    const bool fresh = (ls.timestamp.sec != leader_seen.sec || ls.timestamp.nanosec != leader_seen.nanosec) &&
                       (fs.timestamp.sec != follower_seen.sec || fs.timestamp.nanosec != follower_seen.nanosec);
    if (fresh || !any_row) {
      leader_seen = ls.timestamp;
      follower_seen = fs.timestamp;
      any_row = true;
      const Eigen::Vector3d l = Eigen::Vector3d(ls.tcp_pose[0], ls.tcp_pose[1], ls.tcp_pose[2]);
      const Eigen::Vector3d f = Eigen::Vector3d(fs.tcp_pose[0], fs.tcp_pose[1], fs.tcp_pose[2]);
      const Eigen::Vector3d dl = l - l0, df = f - f0;
      TraceRow row;
      row.t = std::chrono::duration<double>(read_at - t0).count();
      row.steady_ns = now_ns;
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
        const double between = std::max(1e-3, static_cast<double>(now_ns - last_row_ns) * 1e-9);
        resting = (l - last_leader).norm() / between < kRestSpeed ? resting + 1 : 0;
      }
      if (released && !judged) still.Add(l, f, now_ns);
      last_leader = l;
      last_row_ns = now_ns;
    }

    if (released && !judged && plan >= disengage_at) {
      settle_s = static_cast<double>(now_ns - release_ns) * 1e-9;
      bool at_rest = false;
      if (still.Still(now_ns) && now_ns - last_log_read_ns >= 50'000'000) {
        leader_log.Read(*s.sim);
        follower_log.Read(*s.sim);
        last_log_read_ns = now_ns;
        // Over the last kStillFor only: one stall early in a long still
        // stretch must not keep the arms from ever being judged at rest.
        const int64_t gap_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kCommandGapLimit).count();
        const int64_t from_ns = now_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(kStillFor).count();
        at_rest = CommandsCameThroughout(leader_log.commands, from_ns, now_ns, gap_ns) &&
                  CommandsCameThroughout(follower_log.commands, from_ns, now_ns, gap_ns);
      }
      if (at_rest || settle_s >= kSettleLimit) {
        came_to_rest = at_rest;
        settled_gap = trace.rows().back().gap;
        if (at_rest) {
          Say("  the arms came to rest %.2f s after the release\n", settle_s);
        } else {
          Say("  the arms did not come to rest within %.1f s of the release: judged as they are\n", kSettleLimit);
        }
        judged = true;
        s.teleop->Engage(0, false);
        engaged = false;
        Say("  disengaged\n");
      }
    }

    if (++samples % kLogReadEvery == 0) {
      leader_log.Read(*s.sim);
      follower_log.Read(*s.sim);
    }
    // After a stall the samples missed are not made up in a burst: the next
    // one comes a period later.
    next += kSamplePeriod;
    const auto after = Clock::now();
    if (next <= after) next = after + kSamplePeriod;
    std::this_thread::sleep_until(next);
  }

  Say("stopping ...\n");
  const bool stopped_cleanly = s.StopRobots();
  // Stopped: nothing more is streamed, the records are complete.
  leader_log.Read(*s.sim);
  follower_log.Read(*s.sim);
  if (!s.EndSimulator() || !stopped_cleanly) Fail("the demo did not stop cleanly");
  PlaceCommands(leader_log.commands, trace.rows());

  // Every figure below but the last three comes from the trace (one series,
  // what the CSV holds); the command figures from the simulator's record of
  // every command it received.
  std::vector<double> gaps;
  double travel = 0.0, cmd_peak = 0.0, cmd_at_release = 0.0;
  for (const TraceRow& r : trace.rows()) {
    if (r.engaged) gaps.push_back(r.gap * 1000.0);
    travel = std::max(travel, r.follower_dx);
    if (r.steady_ns >= push_ns && r.steady_ns <= release_ns) {
      cmd_peak = std::max(cmd_peak, r.leader_cmd_vx);
      cmd_at_release = r.leader_cmd_vx;
    }
  }
  double wrench_max = 0.0;
  for (const ReceivedCommand& c : leader_log.commands) wrench_max = std::max(wrench_max, c.wrench_max);
  const IntervalStats li = Intervals(leader_log.commands, kLateMs);
  const IntervalStats fi = Intervals(follower_log.commands, kLateMs);

  Say("\nresults (from the trace, %zu samples of both arms, unless said otherwise)\n", trace.rows().size());
  Say("  tracking error |leader - follower displacement| while engaged (mm): p50=%.4f p99=%.4f max=%.4f\n",
      Percentile(gaps, 50), Percentile(gaps, 99), Percentile(gaps, 100));
  Say("  tracking error after the release, arms %s: %.4f mm (%.2f s after the release)\n",
      came_to_rest ? "at rest" : "not at rest", settled_gap * 1000.0, settle_s);
  Say("  follower travel: %.1f mm (wall at %.0f mm)\n", travel * 1000.0, kWallDistance * 1000.0);
  Say("  at the end of the push (%.1f N): leader's force sensor %.2f N, contact force on the follower %.2f N, "
      "leader speed %.1f mm/s\n",
      kPushForce, leader_force_at_release, contact_at_release, leader_speed_at_release * 1000.0);
  Say("  feedback, as the leader received it: velocity along x commanded by the loop %.1f mm/s at its fastest "
      "under the push, %.1f mm/s at its end\n",
      cmd_peak * 1000.0, cmd_at_release * 1000.0);
  Say("  largest wrench component commanded to the leader: %.3f (simulator's record of every command)\n",
      wrench_max);
  for (const auto& [name, st] : {std::make_pair("leader", li), std::make_pair("follower", fi)}) {
    Say("  commands the %s received: %zu, interval p50=%.3f ms p99=%.3f ms max=%.3f ms, %zu later than %.1f ms "
        "(simulator's record of every command)\n",
        name, st.commands, st.p50_ms, st.p99_ms, st.max_ms, st.late, kLateMs);
  }
  if (li.late + fi.late > 0) {
    Say("  warning: %zu commands came late (more than %.1f ms after the one before): this machine was too loaded "
        "for a clean 1 ms loop\n", li.late + fi.late, kLateMs);
  }

  std::vector<std::string> failures;
  if (!(travel >= kWallDistance * 0.9)) failures.push_back("the follower did not reach the wall");
  if (!(settled_gap <= kSettledLimit)) {
    char text[160];
    std::snprintf(text, sizeof(text), "the follower did not settle where the leader is (%.2f mm apart, %s)",
                  settled_gap * 1000.0, came_to_rest ? "at rest" : "not at rest");
    failures.push_back(text);
  }
  if (!(contact_at_release < -0.6 * kPushForce && contact_at_release > -1.4 * kPushForce)) {
    failures.push_back("the contact force did not balance the operator's push");
  }
  if (li.commands < static_cast<size_t>(T * 500)) failures.push_back("the leader received too few commands");
  if (!failures.empty()) Fail(Join(failures, "; "));
}

}  // namespace demo
}  // namespace tavrel
