// Demo: joint-space teleoperation of two simulated arms.
//
// Starts the robot-controller simulator as a child process on the loopback
// interface with a leader and a follower arm, connects a tavrel::mox::Robot
// to each, enables them, and runs two 1 ms tasks on the public scheduler: one
// moves the leader slowly (it stands in for the operator's hand), the other
// streams the leader's latest joint positions to the follower. A Model of the
// follower gives its flange pose. At the end everything is stopped (robots
// IDLE, scheduler stopped, simulator ended) and the teleoperation task's
// wake-up and period statistics and the tracking error are printed.
//
//   tavrel_demo [--seconds N] [--simulator PATH]
//
// N: seconds of leader motion, 1 to 600 (default 3). PATH: the simulator
// program (default: tools/robot_sim/tavrel_robot_sim of the same build tree).
// Needs root or real-time rights. Exit status 0 on success, 1 on a failure
// (the reason on standard error), 2 for bad arguments, 130 when interrupted.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>

#include "tavrel/mox/model.h"
#include "tavrel/mox/robot.h"
#include "tavrel/mox/scheduler.h"

#include "common/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrel::mox::Mode;

constexpr const char* kTeleopTask = "DemoTeleop";
constexpr const char* kLeaderTask = "DemoLeader";
// Both arms start here, so the follower needs no alignment move first.
const std::vector<double> kStartPose = {0.0, -0.4, 0.0, 1.2, 0.0, 0.8, 0.0};
// Leader motion per joint (rad) and its shortest period (s).
constexpr double kAmplitude = 0.5;
constexpr double kMinPeriod = 2.5;
// Time the follower gets to settle once the leader stands still.
constexpr int kSettleMs = 300;
// After settling the follower must be where the leader is (rad); above this
// the streamed commands did not arrive.
constexpr double kSettledLimit = 1e-3;
// The follower must have travelled at least this far (rad), or the leader's
// motion never reached it.
constexpr double kMinTravel = 0.05;
// The model's flange pose against the one the follower's controller streams (m).
constexpr double kModelCheckLimit = 1e-3;

// Set by SIGINT/SIGTERM; read by the main thread at every wait.
std::atomic<bool> g_interrupted{false};

extern "C" void OnSignal(int) { g_interrupted.store(true); }

struct Interrupted {};

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p / 100.0 * v.size())) - (p > 0 ? 1 : 0));
  return v[i];
}

// Sleeps in short steps so an interrupt is seen within 20 ms.
void Sleep(std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (g_interrupted.load()) throw Interrupted{};
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(20), until - Clock::now()));
  }
}

// Polls cond every 10 ms; fails with "timed out waiting for <what>".
void WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout, const std::string& what) {
  const auto until = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() >= until) Fail("timed out waiting for " + what);
    Sleep(std::chrono::milliseconds(10));
  }
}

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

struct Options {
  int seconds = 3;
  std::string simulator;
};

[[noreturn]] void Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "tavrel_demo: %s\n", problem);
  std::fprintf(stderr, "usage: tavrel_demo [--seconds N] [--simulator PATH]\n");
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      const long v = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || errno != 0 || v < 1 || v > 600) {
        Usage("--seconds needs a whole number from 1 to 600");
      }
      o.seconds = static_cast<int>(v);
    } else if (std::strcmp(argv[i], "--simulator") == 0 && i + 1 < argc) {
      o.simulator = argv[++i];
      if (o.simulator.empty()) Usage("--simulator needs a path");
    } else {
      Usage(nullptr);
    }
  }
  if (o.simulator.empty()) o.simulator = tavrel::test::SimulatorPath();
  return o;
}

// ---------------------------------------------------------------------------
// Robots
// ---------------------------------------------------------------------------

// The link gives a robot about 2 s to appear; discovery on a loaded machine
// can take longer, so a connection is tried up to three times.
std::unique_ptr<tavrel::mox::Robot> Connect(const std::string& serial) {
  for (int attempt = 1;; ++attempt) {
    try {
      return std::make_unique<tavrel::mox::Robot>(serial, std::vector<std::string>{"lo"}, true);
    } catch (const std::runtime_error& e) {
      const bool not_found = std::string(e.what()).find("] Failed to connect to [") != std::string::npos;
      if (!not_found || attempt >= 3) throw;
      Say("  %s not found yet, trying again\n", serial.c_str());
    }
  }
}

void EnableRobot(tavrel::mox::Robot& robot, const std::string& name) {
  using tavrel::mox::OperationalStatus;
  // UNKNOWN until the first state sample has come.
  WaitUntil(
      [&] {
        const OperationalStatus st = robot.operational_status();
        return st != OperationalStatus::BOOTING && st != OperationalStatus::UNKNOWN;
      },
      std::chrono::seconds(5), "the " + name + " to finish booting");
  if (!robot.operational()) {
    if (robot.operational_status() != OperationalStatus::NOT_ENABLED) {
      const size_t st = static_cast<size_t>(robot.operational_status());
      Fail("the " + name + " cannot be enabled: " +
           (st < tavrel::mox::OperationalStatusStr.size() ? tavrel::mox::OperationalStatusStr[st] : "Unknown status"));
    }
    robot.Enable();
    WaitUntil([&] { return robot.operational(); }, std::chrono::seconds(5), "the " + name + " to be enabled");
  }
  Say("  %s enabled and operational\n", name.c_str());
}

double MaxJointGap(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return INFINITY;
  double gap = 0.0;
  for (size_t i = 0; i < a.size(); ++i) gap = std::max(gap, std::fabs(a[i] - b[i]));
  return gap;
}

// "[x y z | qw qx qy qz]", metres; of the two quaternions of a rotation the
// one whose first clearly non-zero element is positive.
std::string PoseText(const Eigen::Isometry3d& T) {
  Eigen::Quaterniond q(T.linear());
  for (double v : {q.w(), q.x(), q.y(), q.z()}) {
    if (std::fabs(v) < 1e-6) continue;
    if (v < 0.0) q.coeffs() = -q.coeffs();
    break;
  }
  char buf[160];
  std::snprintf(buf, sizeof(buf), "[%6.3f %6.3f %6.3f | %6.3f %6.3f %6.3f %6.3f]", T.translation().x(),
                T.translation().y(), T.translation().z(), q.w(), q.x(), q.y(), q.z());
  return buf;
}

Eigen::Isometry3d FromPoseVector(const std::array<double, 7>& v) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.linear() = Eigen::Quaterniond(v[3], v[4], v[5], v[6]).normalized().toRotationMatrix();
  T.translation() = Eigen::Vector3d(v[0], v[1], v[2]);
  return T;
}

// ---------------------------------------------------------------------------
// The two 1 ms tasks
// ---------------------------------------------------------------------------

// The first failure of a task, kept without allocating on the task thread's
// normal path.
struct TaskFailure {
  std::atomic<bool> set{false};  // raised once by the first failing task; read by main
  char text[512] = {0};          // written before `set` is raised, read by main after

  void Record(const char* task, const char* what) {
    bool expected = false;
    if (!busy.compare_exchange_strong(expected, true)) return;
    std::snprintf(text, sizeof(text), "%s: %s", task, what);
    set.store(true);
  }

 private:
  std::atomic<bool> busy{false};  // first writer wins
};

// Moves the leader: every joint swings out by kAmplitude and back, smoothly
// (zero speed at both ends), a whole number of times in the motion time.
class LeaderMotion {
 public:
  LeaderMotion(tavrel::mox::Robot& leader, const tavrel::mox::RobotInfo& info, const std::vector<double>& start,
               int seconds, TaskFailure& failure)
      : leader_(leader), start_(start), failure_(failure) {
    const size_t n = start.size();
    amplitude_.assign(n, 0.0);
    q_.assign(n, 0.0);
    dq_.assign(n, 0.0);
    ddq_.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
      // Toward the farther limit, and never closer than 0.1 rad to it.
      const double up = info.joint_pos_upper[i] - 0.1 - start[i];
      const double down = start[i] - (info.joint_pos_lower[i] + 0.1);
      const double a = std::min(kAmplitude, std::max(up, down));
      amplitude_[i] = a <= 0.0 ? 0.0 : (up >= down ? a : -a);
    }
    const int swings = std::max(1, static_cast<int>(seconds / kMinPeriod));
    period_ms_ = seconds * 1000 / swings;
    // A short run swings faster; smaller, so the joint speeds stay the same.
    const double scale = std::min(1.0, period_ms_ * 1e-3 / kMinPeriod);
    for (double& a : amplitude_) a *= scale;
    total_ms_ = static_cast<long>(period_ms_) * swings;
  }

  void Step() {
    try {
      const bool run = moving.load(std::memory_order_relaxed) && elapsed_ms_ < total_ms_;
      const double w = 2.0 * M_PI / (period_ms_ * 1e-3);
      const double t = elapsed_ms_ * 1e-3;
      for (size_t i = 0; i < q_.size(); ++i) {
        const double a = amplitude_[i];
        q_[i] = start_[i] + 0.5 * a * (1.0 - std::cos(w * t));
        dq_[i] = run ? 0.5 * a * w * std::sin(w * t) : 0.0;
        ddq_[i] = run ? 0.5 * a * w * w * std::cos(w * t) : 0.0;
      }
      leader_.StreamJointPosition(q_, dq_, ddq_);
      if (run) ++elapsed_ms_;
      if (elapsed_ms_ >= total_ms_) done.store(true, std::memory_order_relaxed);
    } catch (const std::exception& e) {
      failure_.Record(kLeaderTask, e.what());
    }
  }

  std::atomic<bool> moving{false};  // written by main, read by the task
  std::atomic<bool> done{false};    // written by the task, read by main

 private:
  tavrel::mox::Robot& leader_;
  const std::vector<double> start_;
  TaskFailure& failure_;
  std::vector<double> amplitude_;
  int period_ms_ = 2500;
  long total_ms_ = 2500;
  long elapsed_ms_ = 0;               // task thread only
  std::vector<double> q_, dq_, ddq_;  // task thread only; sized once
};

// The teleoperation step: the leader's latest joints to the follower, and the
// records of when each cycle began and how far apart the arms were.
class TeleopStep {
 public:
  TeleopStep(tavrel::mox::Robot& leader, tavrel::mox::Robot& follower, size_t dof, size_t capacity,
             TaskFailure& failure)
      : leader_(leader), follower_(follower), failure_(failure), starts_(capacity), errors_(capacity) {
    q_.assign(dof, 0.0);
    dq_.assign(dof, 0.0);
    ddq_.assign(dof, 0.0);
  }

  void Step() {
    const size_t n = cycles.load(std::memory_order_relaxed);
    if (n < starts_.size()) {
      starts_[n] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      errors_[n] = NAN;
    }
    try {
      // Read into records kept across cycles: no allocation once they are full.
      leader_.states(leader_states_);
      const tavrel::mox::RobotStates& leader = leader_states_;
      if (leader.link_position.size() == q_.size() && leader.link_velocity.size() == q_.size()) {
        std::copy(leader.link_position.begin(), leader.link_position.end(), q_.begin());
        std::copy(leader.link_velocity.begin(), leader.link_velocity.end(), dq_.begin());
        follower_.StreamJointPosition(q_, dq_, ddq_);
        follower_.states(follower_states_);
        if (n < errors_.size()) errors_[n] = MaxJointGap(leader.link_position, follower_states_.link_position);
      }
    } catch (const std::exception& e) {
      failure_.Record(kTeleopTask, e.what());
    }
    cycles.store(n + 1, std::memory_order_relaxed);
  }

  // Written by the task thread only; main reads them after Stop joined it.
  const std::vector<int64_t>& starts() const { return starts_; }
  const std::vector<double>& errors() const { return errors_; }

  std::atomic<size_t> cycles{0};  // written by the task, read by main

 private:
  tavrel::mox::Robot& leader_;
  tavrel::mox::Robot& follower_;
  TaskFailure& failure_;
  std::vector<int64_t> starts_;       // cycle start, steady clock ns
  std::vector<double> errors_;        // largest joint gap leader-follower (rad); NaN: no sample
  std::vector<double> q_, dq_, ddq_;  // task thread only; sized once
  tavrel::mox::RobotStates leader_states_, follower_states_;  // task thread only
};

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

// Everything the demo starts, ended in reverse order whatever happened.
// The tasks' objects outlive the scheduler that calls them (and stay for the
// statistics, read once the scheduler has joined the task threads).
struct Session {
  std::unique_ptr<tavrel::test::SimProcess> sim;
  std::unique_ptr<tavrel::mox::Robot> leader, follower;
  std::unique_ptr<tavrel::mox::Model> model;
  TaskFailure failure;
  std::unique_ptr<LeaderMotion> motion;
  std::unique_ptr<TeleopStep> step;
  std::unique_ptr<tavrel::mox::Scheduler> scheduler;
  bool started = false;

  ~Session() { Shutdown(); }

  // True when every robot reached IDLE and the simulator left cleanly.
  bool Shutdown() {
    bool clean = true;
    if (scheduler) {
      if (started) {
        try {
          scheduler->Stop();
          Say("scheduler stopped\n");
        } catch (const std::exception& e) {
          std::fprintf(stderr, "tavrel_demo: %s\n", e.what());
          clean = false;
        }
        started = false;
      }
      scheduler.reset();  // its threads are joined before the robots go
    }
    for (auto* r : {&leader, &follower}) {
      if (!*r) continue;
      const char* name = r == &leader ? "leader" : "follower";
      if (!(*r)->connected()) {  // a request would only wait out its time-outs
        std::fprintf(stderr, "tavrel_demo: the %s is not connected and could not be stopped\n", name);
        clean = false;
        continue;
      }
      try {
        (*r)->Stop();
        const auto until = Clock::now() + std::chrono::seconds(3);
        while ((*r)->mode() != Mode::IDLE && Clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if ((*r)->mode() != Mode::IDLE) {
          std::fprintf(stderr, "tavrel_demo: the %s did not reach IDLE\n", name);
          clean = false;
        } else {
          Say("%s stopped (IDLE)\n", name);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrel_demo: stopping the %s: %s\n", name, e.what());
        clean = false;
      }
    }
    model.reset();
    leader.reset();
    follower.reset();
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

void PrintSchedulerStatistics(const std::vector<int64_t>& starts, size_t first, size_t last) {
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

  Say("scheduler, task %s:\n", kTeleopTask);
  Say("cycles measured: %zu (%.2f s)\n", last - first, (last - first) / 1000.0);
  Say("wake-up lateness vs 1 ms grid (us): p50=%.1f p99=%.1f p99.9=%.1f max=%.1f\n", Percentile(offset_us, 50),
      Percentile(offset_us, 99), Percentile(offset_us, 99.9), Percentile(offset_us, 100));
  Say("period (us): mean=%.2f p50=%.1f p99=%.1f min=%.1f max=%.1f jitter(stddev)=%.2f\n", mean,
      Percentile(period_us, 50), Percentile(period_us, 99), Percentile(period_us, 0), Percentile(period_us, 100),
      jitter);
  Say("periods over 1.5 ms: %zu\n", late);
}

int RunSession(Session& s, const Options& options) {
  const std::string tag = std::to_string(static_cast<long>(getpid()));
  const std::string leader_serial = "Kappa1-DEMOL" + tag;
  const std::string follower_serial = "Kappa1-DEMOF" + tag;
  Say("tavrel demo: joint teleoperation of two simulated arms for %d s\n", options.seconds);

  // First, since it is what fails without root or real-time rights.
  Say("initialising the scheduler (2 s) ...\n");
  try {
    s.scheduler = std::make_unique<tavrel::mox::Scheduler>();
  } catch (const std::exception& e) {
    Fail(std::string(e.what()) + " (the scheduler needs root or real-time rights, and at least two processors)");
  }

  Say("starting the robot-controller simulator (leader %s, follower %s) ...\n", leader_serial.c_str(),
      follower_serial.c_str());
  tavrel::test::SimOptions sim_options;
  sim_options.program = options.simulator;
  sim_options.start_timeout = std::chrono::seconds(15);
  sim_options.answer_timeout = std::chrono::seconds(5);
  s.sim = std::make_unique<tavrel::test::SimProcess>(std::vector<std::string>{leader_serial, follower_serial},
                                                      sim_options);
  std::string joints;
  for (double q : kStartPose) joints += " " + std::to_string(q);
  for (const auto& serial : {leader_serial, follower_serial}) {
    // Both arms at the start pose, just powered on: booting, then waiting to be enabled.
    s.sim->Command(serial + " ready");
    s.sim->Command(serial + " joints" + joints);
    s.sim->Command(serial + " boot 200");
  }

  Say("connecting ...\n");
  {
    // Both at once: each connection waits for discovery.
    auto leader = std::async(std::launch::async, Connect, leader_serial);
    auto follower = std::async(std::launch::async, Connect, follower_serial);
    std::exception_ptr error;
    try {
      s.leader = leader.get();
    } catch (...) {
      error = std::current_exception();
    }
    try {
      s.follower = follower.get();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
  }
  const tavrel::mox::RobotInfo info = s.follower->info();
  const size_t dof = info.DoF;
  if (s.leader->info().DoF != dof || dof != kStartPose.size()) {
    Fail("the demo needs two arms of " + std::to_string(kStartPose.size()) + " joints (leader " +
         std::to_string(s.leader->info().DoF) + ", follower " + std::to_string(dof) + ")");
  }
  Say("  model %s, %zu joints\n", info.model_name.c_str(), dof);

  Say("enabling ...\n");
  EnableRobot(*s.leader, "leader");
  EnableRobot(*s.follower, "follower");

  Say("building the follower's model from its description file ...\n");
  s.model = std::make_unique<tavrel::mox::Model>(*s.follower, Eigen::Vector3d(0.0, 0.0, -9.81));
  const std::vector<std::string> links = s.model->link_names();
  const std::string flange =
      std::find(links.begin(), links.end(), "flange") != links.end() ? "flange" : links.back();
  // The model's flange pose and the leader's streamed one, printed now and then.
  auto print_poses = [&](const char* when) {
    const tavrel::mox::RobotStates l = s.leader->states();
    const tavrel::mox::RobotStates f = s.follower->states();
    s.model->Update(f.link_position, f.link_velocity);
    const Eigen::Isometry3d follower_flange = s.model->T(flange);
    const double model_gap = (follower_flange.translation() - FromPoseVector(f.flange_pose).translation()).norm();
    Say("%-8s leader   flange %s  (streamed by its controller)\n", when,
        PoseText(FromPoseVector(l.flange_pose)).c_str());
    Say("%-8s follower flange %s  (model; %.3f mm from the controller's)  joint gap %.2f mrad\n", "",
        PoseText(follower_flange).c_str(), model_gap * 1000.0, MaxJointGap(l.link_position, f.link_position) * 1000.0);
    if (!(model_gap <= kModelCheckLimit)) {
      Fail("the follower's model and its controller disagree on the flange position by " +
           std::to_string(model_gap * 1000.0) + " mm");
    }
  };
  Say("  %zu links, pose of \"%s\" used\n", links.size(), flange.c_str());
  WaitUntil([&] { return MaxJointGap(s.leader->states().link_position, kStartPose) < 1e-4 &&
                         MaxJointGap(s.follower->states().link_position, kStartPose) < 1e-4; },
            std::chrono::seconds(3), "both arms to report the start pose");
  print_poses("start:");

  // Cycles during Start's settling, the motion, settling and printing.
  const size_t capacity = static_cast<size_t>(options.seconds + 10) * 1000;
  s.motion = std::make_unique<LeaderMotion>(*s.leader, info, kStartPose, options.seconds, s.failure);
  s.step = std::make_unique<TeleopStep>(*s.leader, *s.follower, dof, capacity, s.failure);
  LeaderMotion& motion = *s.motion;
  TeleopStep& step = *s.step;
  TaskFailure& failure = s.failure;
  const int top = s.scheduler->max_priority();
  s.scheduler->AddTask([&step] { step.Step(); }, kTeleopTask, 1, top, -1);
  s.scheduler->AddTask([&motion] { motion.Step(); }, kLeaderTask, 1, top - 1, -1);

  Say("switching both arms to real-time joint position control ...\n");
  // SwitchMode returns once the robot reports the mode: streaming may start.
  s.leader->SwitchMode(Mode::RT_JOINT_POSITION);
  s.follower->SwitchMode(Mode::RT_JOINT_POSITION);

  Say("starting the 1 ms tasks (2 s) ...\n");
  s.scheduler->Start();
  s.started = true;
  auto check_tasks = [&] {
    if (!s.leader->connected()) Fail("lost the connection to the leader " + leader_serial);
    if (!s.follower->connected()) Fail("lost the connection to the follower " + follower_serial);
    if (failure.set.load()) Fail("a task failed: " + std::string(failure.text));
    const std::vector<std::string> failed = s.scheduler->failed_tasks();
    if (!failed.empty()) Fail("the scheduler task " + failed.front() + " stopped after a failure");
  };
  check_tasks();

  Say("teleoperating: the leader moves, the follower follows ...\n");
  const size_t at_start = step.cycles.load();
  motion.moving.store(true);
  const auto t0 = Clock::now();
  auto next_print = t0 + std::chrono::seconds(1);
  double travel = 0.0;  // largest joint distance of the follower from the start pose (rad)
  while (!motion.done.load()) {
    Sleep(std::chrono::milliseconds(20));
    check_tasks();
    travel = std::max(travel, MaxJointGap(s.follower->states().link_position, kStartPose));
    if (Clock::now() >= next_print) {
      char when[32];
      std::snprintf(when, sizeof(when), "t=%.1fs:",
                    std::chrono::duration<double>(Clock::now() - t0).count());
      print_poses(when);
      next_print += std::chrono::seconds(1);
    }
    if (Clock::now() - t0 > std::chrono::seconds(options.seconds + 5)) Fail("the leader motion did not end");
  }
  Sleep(std::chrono::milliseconds(kSettleMs));
  check_tasks();
  const size_t at_end = step.cycles.load();
  const double settled = MaxJointGap(s.leader->states().link_position, s.follower->states().link_position);
  print_poses("end:");

  // Stop order: the tasks, then the robots, then the simulator.
  if (!s.Shutdown()) Fail("the demo did not stop cleanly");

  // Skip the cycles run during Start's settling and keep the measured window.
  const size_t first = std::min(at_start + 100, at_end);
  const size_t last = std::min(at_end, step.starts().size());
  if (last < first + 100) Fail("too few cycles ran (" + std::to_string(last - std::min(first, last)) + ")");
  PrintSchedulerStatistics(step.starts(), first, last);

  std::vector<double> error_mrad;
  for (size_t i = first; i < last; ++i) {
    if (std::isfinite(step.errors()[i])) error_mrad.push_back(step.errors()[i] * 1000.0);
  }
  if (error_mrad.size() < (last - first) / 2) {
    Fail("the robots' states were missing in " + std::to_string(last - first - error_mrad.size()) + " of " +
         std::to_string(last - first) + " cycles");
  }
  Say("tracking error, largest joint gap leader-follower (mrad): p50=%.2f p99=%.2f max=%.2f over %zu cycles\n",
      Percentile(error_mrad, 50), Percentile(error_mrad, 99), Percentile(error_mrad, 100), error_mrad.size());
  Say("tracking error %d ms after the leader stopped: %.4f mrad\n", kSettleMs, settled * 1000.0);
  Say("the follower moved up to %.3f rad from its start pose\n", travel);
  if (!(settled <= kSettledLimit)) {
    Fail("the follower did not reach the leader's pose (gap " + std::to_string(settled) + " rad)");
  }
  if (!(travel >= kMinTravel)) Fail("the follower hardly moved (" + std::to_string(travel) + " rad)");
  Say("demo finished\n");
  return 0;
}

// The reason of a failure comes first, then what stopping everything says.
int Run(const Options& options) {
  Session s;
  try {
    return RunSession(s, options);
  } catch (const Interrupted&) {
    std::fprintf(stderr, "tavrel_demo: interrupted, stopping ...\n");
    s.Shutdown();
    return 130;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrel_demo: error: %s\n", e.what());
    s.Shutdown();
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  // No stray profile file in the working directory may change the robots'
  // DDS settings (unless the caller decided otherwise).
  setenv("SKIP_DEFAULT_XML_FILE", "1", 0);
  // A simulator that went away must fail a command, not end the demo.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the demo at once
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return Run(options);
}
