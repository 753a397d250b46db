/*
 * Runs transparent Cartesian teleoperation between a leader and a follower arm, each with 7
 * joints, using one control cycle per call to Step. The constructor either connects both robots
 * and builds their models, or takes arms that are already built. In both cases it refuses arms of
 * the wrong shape and hands the two arms to a TransparentLanCycle. The preparation steps
 * (enabling, waiting until operational, zeroing the force-torque sensors, switching to real-time
 * Cartesian motion-force mode) take an InitStop::Run and check it before each robot request, so a
 * stop ends them at the next request. Init then resets the cycle and sets initialized_, Start sets
 * started_, and Step runs only while both flags are set. PauseCycle, FailCycle and Stop clear both
 * flags, and PauseCycle then waits on in_cycle_ so that no cycle is still running. Settings
 * written from the application land in atomics or behind shared mutexes, and Step copies them
 * through Snapshot without blocking.
 */
#include "teleop/transparent_lan_client.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "robot/robot_waits.h"
#include "teleop/client_types.h"
#include "teleop/config_checks.h"
#include "teleop/log_level_guard.h"
#include "teleop/robot_arm.h"
#include "teleop/robot_prep.h"

namespace tavrel {
namespace qov_client {

namespace {

using qov::TeleopIssueCode;
using qov::TeleopIssueSide;

const std::string kTag = "[tavrel::qov::TransparentCartesianTeleopLAN]";
const std::string kInitTag = "[tavrel::qov::TransparentCartesianTeleopLAN::Init]";
const std::string kStopTag = "[tavrel::qov::TransparentCartesianTeleopLAN::Stop]";
// Damping ratio for each of the six Cartesian axes, sent with every SetCartesianImpedance call in
// this file.
const std::array<double, 6> kStiffnessDamping = {0.3, 0.3, 0.3, 0.3, 0.3, 0.3};
// Per-axis fractions of the leader's nominal K_x that SetCartStiff applies; with a nominal value
// of 100 on axis 3, the leader gets 85.
const std::array<double, 6> kDefaultLeaderStiffness = {0.75, 0.75, 0.75, 0.85, 0.85, 0.85};
// Scale that SetCartStiff passes to SetFollowerCartStiff, so every follower axis gets this
// fraction of its nominal stiffness.
constexpr double kDefaultFollowerStiffness = 0.2;
constexpr unsigned int kClearFaultSec = 30;
// Together with the 1 s period in WaitForOperational, this lets each robot take about 10 s to
// become operational.
constexpr int kOperationalPolls = 10;
// A cycle longer than this many milliseconds counts as an overrun, both in CycleTiming and in
// Step's warning counter.
constexpr double kOverrunMs = 0.99;
// Step warns once more than this many overruns are counted inside one window of kOverrunWindow
// cycles, which means at least 8 out of 10.
constexpr uint64_t kOverrunsBeforeWarning = 7;
constexpr uint32_t kOverrunWindow = 10;
// Longest wait for a cycle in flight; a cycle that takes longer is broken.
constexpr auto kCycleDrainLimit = std::chrono::seconds(5);
// What ExecutePrimitive would pause after starting a primitive, so that its
// states are the new primitive's when the wait reads them; Init pauses
// itself, to wake at a stop.
constexpr auto kPrimitiveStartPause = std::chrono::milliseconds(300);

// "%f" always prints six decimals, so 1.5 becomes "1.500000" in the range errors; the 64-byte
// buffer truncates very large magnitudes rather than overflowing.
std::string Fixed6(double v) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", v);
  return text;
}

// Each call builds a new mox::Robot; the shared_ptr is later shared with the RobotArm built over
// it.
std::shared_ptr<mox::Robot> ConnectRobot(const std::string& sn, const std::vector<std::string>& whitelist) {
  return std::make_shared<mox::Robot>(sn, whitelist, /*verbose=*/false, /*lite=*/false);
}

// Arms of another shape would make the cycle read outside its joint and link tables.
void CheckArmShape(const mox::RobotInfo& info, const std::string& sn) {
  // All six conditions must hold: an arm with DoF_m 7 but one external axis (DoF_e 1) is refused,
  // and so is one whose limit tables do not each hold exactly 7 entries.
  if (info.DoF_m != 7 || info.DoF_e != 0 || info.DoF != 7 || info.joint_pos_upper.size() != 7 ||
      info.joint_pos_lower.size() != 7 || info.joint_vel_max.size() != 7) {
    throw std::logic_error(kTag + " Robot [" + sn + "] is not supported: teleoperation needs an arm of 7 joints "
                           "without external axes");
  }
}

// Truncates to whole microseconds before converting, so 1234567 ns gives 1.234 ms and anything
// below 1000 ns gives 0.
double Ms(int64_t ns) { return static_cast<double>(ns / 1000) * 0.001; }

// Stops are only seen at these checks, so a robot request that is already under way always runs to
// its end.
void ThrowIfStopped(const InitStop::Run& run) {
  if (run.stop_asked()) throw std::runtime_error(kInitTag + " Stopped before initialization completed");
}

// One robot request of Init under `tag`; none once a stop was asked for.
template <typename Request>
void InitRequest(const InitStop::Run& run, const std::string& tag, Request&& request) {
  ThrowIfStopped(run);
  RethrowWithTag(tag, std::forward<Request>(request));
}

// The lambda holds run by reference, so the returned pause must not be used after run is gone;
// waits that get it pause through run.Pause instead of sleeping on their own.
mox::WaitPause PauseOf(InitStop::Run& run) {
  return [&run](std::chrono::milliseconds period) { return run.Pause(period); };
}

}  // namespace

// ---------------------------------------------------------------------------
// Timing statistics
// ---------------------------------------------------------------------------

void CycleTiming::Record(int64_t step_ns) {
  // Bins are 1 µs wide: a negative duration lands in bin 0, and every step of kBins-1 µs or more
  // lands in the last bin.
  const int64_t us = step_ns < 0 ? 0 : step_ns / 1000;
  const int bin = us >= kBins ? kBins - 1 : static_cast<int>(us);
  bins_[static_cast<size_t>(bin)].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  if (Ms(step_ns) > kOverrunMs) overruns_.fetch_add(1, std::memory_order_relaxed);
  // The maximum is kept with a plain load and store, not a compare-exchange, so it holds the
  // largest value only while Record is called from one thread at a time.
  if (step_ns > max_ns_.load(std::memory_order_relaxed)) max_ns_.store(step_ns, std::memory_order_relaxed);
}

// Walks the histogram until the running count reaches the wanted share and returns that bin's
// upper edge in µs. For example, with n=200 and percent=99 the target is 198; if bins 0 to 3 hold
// 150, 40, 9 and 1, the walk reaches 199 in bin 2 and returns 3.0.
double CycleTiming::PercentileUs(double percent) const {
  const uint64_t n = count();
  if (n == 0) return 0.0;
  const double wanted = percent / 100.0 * static_cast<double>(n);
  uint64_t seen = 0;
  for (int i = 0; i < kBins; ++i) {
    seen += bins_[static_cast<size_t>(i)].load(std::memory_order_relaxed);
    if (static_cast<double>(seen) >= wanted) return i + 1.0;  // upper edge of the bin
  }
  // Reached when the bins sum to less than the target, which happens for a percent above 100 or
  // when count_ was read ahead of the bins under relaxed ordering.
  return MaxUs();
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

TransparentLANClient::TransparentLANClient(const std::string& leader_sn, const std::string& follower_sn,
                                           const std::vector<std::string>& network_interface_whitelist)
    : leader_sn_(leader_sn), follower_sn_(follower_sn) {
  // Any failure while validating, connecting or building the models is rethrown with kTag, and the
  // arms and cycle are then never built.
  RethrowWithTag(kTag, [&] {
    validateNetworkConfig(network_interface_whitelist);
    spdlog::info(kTag + " Connecting to robot pair [{}]-[{}]", leader_sn_, follower_sn_);
    // Messages below error level stay hidden only while this lambda runs, which covers the
    // connection and model setup.
    LogLevelGuard quiet(spdlog::level::err);
    leader_robot_ = ConnectRobot(leader_sn_, network_interface_whitelist);
    follower_robot_ = ConnectRobot(follower_sn_, network_interface_whitelist);
    // Both models share a world gravity of 9.81 m/s² along negative z.
    const Eigen::Vector3d gravity(0.0, 0.0, -9.81);
    leader_model_ = std::make_unique<mox::Model>(*leader_robot_, gravity);
    follower_model_ = std::make_unique<mox::Model>(*follower_robot_, gravity);
  });
  spdlog::info(kTag + " Connected to all robots");
  leader_info_ = leader_robot_->info();
  follower_info_ = follower_robot_->info();
  // The shape is checked before the arms and the cycle are built, because the cycle reads the
  // 7-entry joint and limit tables.
  CheckArmShape(leader_info_, leader_sn_);
  CheckArmShape(follower_info_, follower_sn_);

  leader_arm_ = std::make_unique<RobotArm>(leader_robot_, *leader_model_);
  follower_arm_ = std::make_unique<RobotArm>(follower_robot_, *follower_model_);
  cycle_ = std::make_unique<TransparentLanCycle>(*leader_arm_, *follower_arm_, status_recorder_, leader_sn_,
                                                 follower_sn_);
  cycle_->InitParams();

  // These checks run after the cycle exists, so a refused pair throws from the constructor with
  // its members already built and then destroyed.
  if (!leader_info_.has_ft_sensor) {
    throw std::logic_error(kTag + " A force-torque (FT) sensor is not installed on robot [" + leader_sn_ + "]");
  }
  if (!follower_info_.has_ft_sensor) {
    throw std::logic_error(kTag + " A force-torque (FT) sensor is not installed on robot [" + follower_sn_ + "]");
  }
  for (const mox::RobotInfo* info : {&leader_info_, &follower_info_}) {
    // getRobotModel returns 0 for a model name it does not know, and such a pair is refused.
    if (getRobotModel(info->model_name) == 0) {
      throw std::logic_error(kTag + " " + info->model_name + " is not supported.");
    }
  }
}

// Takes arms that are already built; leader_robot_ and follower_robot_ stay null, so every method
// that goes through Leader() or Follower() throws logic_error. The force-torque sensor and model
// checks are not run on this path.
TransparentLANClient::TransparentLANClient(std::unique_ptr<TeleopArm> leader, std::unique_ptr<TeleopArm> follower,
                                           const std::string& leader_sn, const std::string& follower_sn)
    : leader_sn_(leader_sn),
      follower_sn_(follower_sn),
      leader_info_(leader->info()),
      follower_info_(follower->info()),
      leader_arm_(std::move(leader)),
      follower_arm_(std::move(follower)) {
  CheckArmShape(leader_info_, leader_sn_);
  CheckArmShape(follower_info_, follower_sn_);
  cycle_ = std::make_unique<TransparentLanCycle>(*leader_arm_, *follower_arm_, status_recorder_, leader_sn_,
                                                 follower_sn_);
  cycle_->InitParams();
}

TransparentLANClient::~TransparentLANClient() = default;

// Gives the connected robot or throws; it throws for a client built from injected arms.
mox::Robot& TransparentLANClient::Leader() const {
  if (!leader_robot_) throw std::logic_error(kTag + " The pair has no robot connection");
  return *leader_robot_;
}

mox::Robot& TransparentLANClient::Follower() const {
  if (!follower_robot_) throw std::logic_error(kTag + " The pair has no robot connection");
  return *follower_robot_;
}

// ---------------------------------------------------------------------------
// Preparation
// ---------------------------------------------------------------------------

void TransparentLANClient::SendEnableSignal(InitStop::Run& run) {
  // Clears the mark that Stop(true) leaves, so a later Stop only skips idle robots if this
  // enabling is itself interrupted.
  init_ended_by_stop_.store(false);
  // The whole step is tagged with the stop's own tag: its text passes unchanged.
  RethrowWithTag(kInitTag, [&] {
    struct Side {
      mox::Robot& robot;
      const std::string& clean_sn;  // the robot's own form of the serial number
      const std::string& sn;        // as the application gave it
      const char* lower;
      const char* upper;
    };
    // The follower comes first, so it is enabled before the leader. Side holds references into the
    // members and into the temporaries of the initializer list, and those live until the loop
    // ends.
    for (const Side& s : {Side{Follower(), follower_info_.serial_number, follower_sn_, "follower", "Follower"},
                          Side{Leader(), leader_info_.serial_number, leader_sn_, "leader", "Leader"}}) {
      // A robot that is already operational gets no Enable call, and its fault and e-stop checks
      // are skipped as well.
      if (s.robot.operational()) {
        spdlog::info(kInitTag + " {} robot {} is already operational", s.upper, s.clean_sn);
        continue;
      }
      // An engaged e-stop aborts the whole step, including the leader when the follower is the one
      // that failed.
      if (!s.robot.estop_released()) {
        throw std::runtime_error(kInitTag + " E-stop of " + s.lower + " robot [" + s.clean_sn +
                                 "] has not been released");
      }
      if (s.robot.fault()) {
        ThrowIfStopped(run);
        spdlog::warn(kInitTag + " Fault occurred on {} robot {}, trying to clear ...", s.lower, s.sn);
        // Tries for up to kClearFaultSec seconds, pausing through run. A fault that does not clear
        // is only logged; Enable is still sent, and WaitForOperational reports the robot later.
        const bool cleared = mox::ClearFaultWith(s.robot, kClearFaultSec, PauseOf(run));
        ThrowIfStopped(run);
        if (cleared) {
          spdlog::info(kInitTag + " Fault on {} robot {} is cleared", s.lower, s.sn);
        } else {
          spdlog::error(kInitTag + " Fault on {} robot {} cannot be cleared.", s.lower, s.sn);
        }
      }
      ThrowIfStopped(run);
      spdlog::info(kInitTag + " Enabling {} robot {} ...", s.lower, s.sn);
      s.robot.Enable();
    }
  });
}

// Polls the follower and then the leader, each up to kOperationalPolls times 1 s apart. The stop
// check after each wait throws even when the robot has just become ready.
void TransparentLANClient::WaitForOperational(InitStop::Run& run) {
  ThrowIfStopped(run);
  const bool follower_ready =
      WaitUntilOperational(Follower(), kOperationalPolls, std::chrono::seconds(1), PauseOf(run));
  ThrowIfStopped(run);
  if (!follower_ready) {
    throw std::runtime_error(kInitTag + " Still waiting for follower robot " + follower_sn_ +
                             " to become operational, please check that the robot 1) has no fault, 2) is in "
                             "[Auto (remote)] mode");
  }
  spdlog::info(kInitTag + " Follower robot {} is now enabled", follower_sn_);
  const bool leader_ready =
      WaitUntilOperational(Leader(), kOperationalPolls, std::chrono::seconds(1), PauseOf(run));
  ThrowIfStopped(run);
  if (!leader_ready) {
    throw std::runtime_error(kInitTag + " Still waiting for leader robot " + leader_sn_ +
                             " to become operational, please check that the robot 1) has no fault, 2) is in "
                             "[Auto (remote)] mode");
  }
  spdlog::info(kInitTag + " leader robot {} is now enabled", leader_sn_);
}

void TransparentLANClient::SendCaliSensorSignal(InitStop::Run& run) {
  ThrowIfStopped(run);
  // The robots leave the teleoperation mode: a running cycle must not see that half-way.
  PauseCycle();
  spdlog::warn(kInitTag + " Zeroing force/torque sensors, make sure nothing is in contact with the robots {} and {}",
               leader_sn_, follower_sn_);
  LogLevelGuard quiet(spdlog::level::err);
  // Both robots switch to primitive mode before either one starts zeroing.
  InitRequest(run, kTag, [&] { Leader().SwitchMode(mox::Mode::NRT_PRIMITIVE_EXECUTION); });
  InitRequest(run, kTag, [&] { Follower().SwitchMode(mox::Mode::NRT_PRIMITIVE_EXECUTION); });
  for (mox::Robot* robot : {&Leader(), &Follower()}) {
    InitRequest(run, kTag, [&] { robot->ExecutePrimitive("ZeroFTSensor", {}, false); });
    // Pauses through run after starting each primitive, so the state read by WaitForCaliSensorDone
    // belongs to the new primitive; a stop wakes the pause, and the next request then throws.
    run.Pause(kPrimitiveStartPause);
  }
}

void TransparentLANClient::WaitForCaliSensorDone(InitStop::Run& run) {
  {
    LogLevelGuard quiet(spdlog::level::err);
    ThrowIfStopped(run);
    // Waits up to kSensorZeroingTimeoutSec for the primitive to report "terminated"; the leader is
    // waited on first.
    WaitForPrimitiveState(Leader(), "terminated", kSensorZeroingTimeoutSec, kTag, "Leader robot " + leader_sn_,
                          PauseOf(run));
    ThrowIfStopped(run);
    WaitForPrimitiveState(Follower(), "terminated", kSensorZeroingTimeoutSec, kTag,
                          "Follower robot " + follower_sn_, PauseOf(run));
    ThrowIfStopped(run);
  }
  spdlog::info(kInitTag + " {} and {} sensor zeroing complete", leader_sn_, follower_sn_);
  // The cycle's follower pose is refreshed after zeroing unless Start has been called again since
  // SendCaliSensorSignal cleared started_.
  if (!started_.load()) cycle_->CaptureFollowerPose();
}

void TransparentLANClient::LocalRobotSwitchRTMode(const InitStop::Run& run) {
  LogLevelGuard quiet(spdlog::level::warn);
  // The robot is stopped before its mode switch and gets its force control frame only after the
  // switch; a stop asked for between these requests leaves the leader in whichever state it had
  // reached.
  InitRequest(run, kTag, [&] { Leader().Stop(); });
  InitRequest(run, kTag, [&] { Leader().SwitchMode(mox::Mode::RT_CARTESIAN_MOTION_FORCE); });
  InitRequest(run, kTag, [&] { Leader().SetForceControlFrame(mox::CoordType::WORLD, {0, 0, 0, 1, 0, 0, 0}); });
}

void TransparentLANClient::RemoteRobotSwitchRTMode(const InitStop::Run& run) {
  LogLevelGuard quiet(spdlog::level::warn);
  InitRequest(run, kTag, [&] { Follower().Stop(); });
  InitRequest(run, kTag, [&] { Follower().SwitchMode(mox::Mode::RT_CARTESIAN_MOTION_FORCE); });
  // The follower pose is captured in the same request as the frame, so it is taken only once the
  // follower is in real-time mode, and it is not taken when SetForceControlFrame throws.
  InitRequest(run, kTag, [&] {
    Follower().SetForceControlFrame(mox::CoordType::WORLD, {0, 0, 0, 1, 0, 0, 0});
    cycle_->CaptureFollowerPose();
  });
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

void TransparentLANClient::PauseCycle() {
  // The flags are cleared before waiting, so a Step that is just starting sees them on its second
  // check and backs out.
  initialized_.store(false);
  started_.store(false);
  const auto until = std::chrono::steady_clock::now() + kCycleDrainLimit;
  // Polls every 100 µs for up to kCycleDrainLimit. On timeout it logs an error and returns without
  // throwing, and the caller carries on.
  while (in_cycle_.load()) {
    if (std::chrono::steady_clock::now() >= until) {
      spdlog::error(kTag + " A control cycle of pair [{}]-[{}] did not finish", leader_sn_, follower_sn_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void TransparentLANClient::Init(bool limit_wrist_singular, InitStop::Run& run) {
  ThrowIfStopped(run);
  // A started pair stops here, with or without sensor zeroing before: the
  // application starts it again once it is ready.
  PauseCycle();
  LocalRobotSwitchRTMode(run);
  RemoteRobotSwitchRTMode(run);
  ThrowIfStopped(run);
  // InitCycle sets initialized_, so SetCartStiff has to follow it: SetFollowerCartStiff(double)
  // throws until that flag is set.
  InitCycle(limit_wrist_singular);
  ThrowIfStopped(run);
  SetCartStiff();
}

void TransparentLANClient::Init(bool limit_wrist_singular) {
  InitStop no_stop;
  // A run from an InitStop on which nobody asks for a stop, so the stop checks inside Init never
  // fire.
  InitStop::Run run = no_stop.Begin(0);
  Init(limit_wrist_singular, run);
}

void TransparentLANClient::InitCycle(bool limit_wrist_singular) {
  PauseCycle();
  cycle_->InitStates();
  // Both sides get the same wrist-singularity setting; Snapshot passes the two flags to the cycle
  // separately.
  local_limit_wrist_singular_.store(limit_wrist_singular);
  remote_limit_wrist_singular_.store(limit_wrist_singular);
  {
    std::unique_lock<std::shared_mutex> lock(repulsive_mutex_);
    // The repulsive force command and the cycle's copy of it are both zeroed, so no force left
    // from a previous session is applied.
    repulsive_force_cmd_.setZero();
  }
  repulsive_force_copy_.setZero();
  {
    std::shared_lock<std::shared_mutex> lock(axis_lock_mutex_);
    // Refreshes the cycle's copy of the axis lock, so it is current even if Snapshot's try_lock
    // later fails.
    axis_lock_copy_ = local_axis_lock_cmd_;
  }
  status_recorder_.Reset();
  cycle_->ResetHealth();
  // Set last, so Step only runs once the states, the commands and the health have all been reset.
  initialized_.store(true);
}

void TransparentLANClient::Start() {
  if (!initialized_.load()) {
    // Start only needs a finished InitCycle; calling it twice is harmless, and Engage in turn
    // needs started_.
    throw std::logic_error("[tavrel::qov::TransparentCartesianTeleopLAN::Start] Initialization sequence has not been "
                           "triggered yet");
  }
  started_.store(true);
}

void TransparentLANClient::Engage(bool engaged) {
  if (!started_.load()) {
    throw std::logic_error("[tavrel::qov::TransparentCartesianTeleopLAN::Engage] Start has not been triggered yet");
  }
  engaged_.store(engaged);
}

void TransparentLANClient::Stop(bool ended_init) {
  // ended_init marks that Init was cut short. The mark stays until the next SendEnableSignal, so
  // later Stop calls also skip robots that are idle and not yet operational.
  if (ended_init) init_ended_by_stop_.store(true);
  const bool enable_may_be_under_way = init_ended_by_stop_.load();
  PauseCycle();
  LogLevelGuard quiet(spdlog::level::warn);
  // Each robot is stopped even when the other one fails; the first error is reported.
  std::exception_ptr first;
  const auto stop = [&](mox::Robot& robot, const char* which, const std::string& sn) {
    try {
      RethrowWithTag(kStopTag, [&] {
        if (robot.fault()) {
          spdlog::warn(kStopTag + " {} robot {} is in fault state, skipping Stop()", which, sn);
        } else if (enable_may_be_under_way && !robot.operational() && robot.mode() == mox::Mode::IDLE) {
          spdlog::warn(kStopTag + " {} robot {} is idle and not yet operational, skipping Stop()", which, sn);
        } else {
          robot.Stop();
        }
      });
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  // The leader is stopped before the follower, and both are attempted even if the first one
  // throws.
  stop(Leader(), "Leader", leader_sn_);
  stop(Follower(), "Follower", follower_sn_);
  if (first) std::rethrow_exception(first);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

void TransparentLANClient::CheckStiffnessArray(const std::array<double, 6>& K_x, const mox::RobotInfo& info,
                                               const std::string& tag) const {
  for (size_t i = 0; i < K_x.size(); ++i) {
    // Each entry must lie in [0, K_x_nom[i]]; written as a negation so that NaN fails too. With a
    // nominal of 2000, 2500 is refused and 0 is accepted.
    if (!(K_x[i] >= 0.0 && K_x[i] <= info.K_x_nom[i])) {
      throw std::invalid_argument(tag + " Input parameter [K_x] contains value outside the valid range");
    }
  }
}

void TransparentLANClient::SetLocalCartStiff(double stiff_scale) {
  const std::string tag = "[tavrel::qov::TransparentCartesianTeleopLAN::SetLocalCartStiff]";
  if (!initialized_.load()) throw std::logic_error(tag + " Initialization sequence has not been triggered yet");
  LogLevelGuard quiet(spdlog::level::warn);
  // Zero and NaN are refused; a scale of 1 gives the nominal stiffness, so 0.5 halves every axis.
  if (!(stiff_scale > 0.0 && stiff_scale <= 1.0)) {
    throw std::invalid_argument(tag + " Input scale outside the valid range. Expected: (0,1], current value: " +
                                Fixed6(stiff_scale));
  }
  std::array<double, 6> K = leader_info_.K_x_nom;
  for (double& k : K) k *= stiff_scale;
  Leader().SetCartesianImpedance(K, kStiffnessDamping);
}

// Unlike the scale overload, this one needs no Init, and it is the path SetCartStiff uses for the
// leader.
void TransparentLANClient::SetLocalCartStiff(const std::array<double, 6>& K_x) {
  const std::string tag = "[tavrel::qov::SetLocalCartStiff]";
  CheckStiffnessArray(K_x, leader_info_, tag);
  LogLevelGuard quiet(spdlog::level::warn);
  RethrowWithTag(tag, [&] { Leader().SetCartesianImpedance(K_x, kStiffnessDamping); });
}

void TransparentLANClient::SetFollowerCartStiff(double stiff_scale) {
  const std::string tag = "[tavrel::qov::TransparentCartesianTeleopLAN::SetFollowerCartStiff]";
  if (!initialized_.load()) throw std::logic_error(tag + " Initialization sequence has not been triggered yet");
  LogLevelGuard quiet(spdlog::level::warn);
  if (!(stiff_scale > 0.0 && stiff_scale <= 1.0)) {
    throw std::invalid_argument(tag + " Input scale outside the valid range. Expected: (0,1], current value: " +
                                Fixed6(stiff_scale));
  }
  std::array<double, 6> K = follower_info_.K_x_nom;
  for (double& k : K) k *= stiff_scale;
  RethrowWithTag("[tavrel::qov::SetFollowerCartStiff]",
                 [&] { Follower().SetCartesianImpedance(K, kStiffnessDamping); });
}

void TransparentLANClient::SetFollowerCartStiff(const std::array<double, 6>& K_x) {
  if (!initialized_.load()) {
    throw std::logic_error("[tavrel::qov::TransparentCartesianTeleopLAN::SetFollowerCartStiff] Initialization "
                           "sequence has not been triggered yet");
  }
  const std::string tag = "[tavrel::qov::SetFollowerCartStiff]";
  CheckStiffnessArray(K_x, follower_info_, tag);
  LogLevelGuard quiet(spdlog::level::warn);
  RethrowWithTag(tag, [&] { Follower().SetCartesianImpedance(K_x, kStiffnessDamping); });
}

void TransparentLANClient::SetCartStiff() {
  std::array<double, 6> K = leader_info_.K_x_nom;
  // Multiplies axis by axis: translation at 0.75 and rotation at 0.85 of the leader's nominal
  // values.
  for (size_t i = 0; i < K.size(); ++i) K[i] *= kDefaultLeaderStiffness[i];
  SetLocalCartStiff(K);
  SetFollowerCartStiff(kDefaultFollowerStiffness);
}

void TransparentLANClient::SetLeaderNullSpacePosture(const std::vector<double>& ref_joint_positions) {
  const std::string tag = "[tavrel::qov::TransparentCartesianTeleopLAN::SetLeaderNullSpacePosture]";
  // The null-space posture is only accepted once Start has been called; the reference values are
  // passed on to the robot as given.
  if (!started_.load()) throw std::logic_error(tag + " Teleoperation control loop is not started yet");
  RethrowWithTag(tag, [&] { Leader().SetNullSpacePosture(ref_joint_positions); });
}

void TransparentLANClient::SetFollowerNullSpacePosture(const std::vector<double>& ref_joint_positions) {
  const std::string tag = "[tavrel::qov::TransparentCartesianTeleopLAN::SetFollowerNullSpacePosture]";
  if (!started_.load()) throw std::logic_error(tag + " Teleoperation control loop is not started yet");
  RethrowWithTag(tag, [&] { Follower().SetNullSpacePosture(ref_joint_positions); });
}

void TransparentLANClient::SetLeaderMaxContactWrench(const std::array<double, 6>& w) {
  const std::string tag = "[tavrel::qov::TransparentCartesianTeleopLAN::SetLeaderMaxContactWrench]";
  if (!started_.load()) throw std::logic_error(tag + " Teleoperation control loop is not started yet");
  CheckMaxContactWrench(w, tag);  // a refused call logs nothing
  RethrowWithTag(tag, [&] {
    spdlog::info(tag + " Set leader robot max contact wrench: [{},{},{},{},{},{}]", w[0], w[1], w[2], w[3], w[4], w[5]);
    Leader().SetMaxContactWrench(w);
  });
}

void TransparentLANClient::SetFollowerMaxContactWrench(const std::array<double, 6>& w) {
  const std::string tag = "[tavrel::qov::TransparentCartesianTeleopLAN::SetFollowerMaxContactWrench]";
  if (!started_.load()) throw std::logic_error(tag + " Teleoperation control loop is not started yet");
  CheckMaxContactWrench(w, tag);  // a refused call logs nothing
  RethrowWithTag(tag, [&] {
    spdlog::info(tag + " Set follower robot max contact wrench: [{},{},{},{},{},{}]", w[0], w[1], w[2], w[3], w[4],
                 w[5]);
    Follower().SetMaxContactWrench(w);
  });
}

void TransparentLANClient::SetWrenchFeedbackScalingFactor(double factor) {
  // The range is closed at both ends, so 0 is accepted, and NaN fails the negated test. No Init is
  // needed because Snapshot reads the value on each cycle.
  if (!(factor >= 0.0 && factor <= qov::kMaxWrenchFeedbackScale)) {
    throw std::invalid_argument(
        "[tavrel::qov::TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor] Input scale outside the valid "
        "range (0 ~ " + Fixed6(qov::kMaxWrenchFeedbackScale) + ")");
  }
  wrench_feedback_scale_.exchange(factor);
}

void TransparentLANClient::SetLocalAxisLockCmd(const qov::AxisLock& cmd) {
  {
    std::unique_lock<std::shared_mutex> lock(axis_lock_mutex_);
    // The next Snapshot that gets the shared lock passes the command to the cycle.
    local_axis_lock_cmd_ = cmd;
  }
  const auto coord = static_cast<unsigned int>(cmd.coord);
  const std::string frame =
      coord < qov::CoordTypeStr.size() ? qov::CoordTypeStr[coord] : "(invalid " + std::to_string(coord) + ")";
  spdlog::info("[tavrel::qov::TransparentCartesianTeleopLAN::SetAxisLockCmd] frame type:[{}], X Y Z Rx Ry Rz: "
               "[{},{},{},{},{},{}]",
               frame, cmd.lock_trans_axis[0], cmd.lock_trans_axis[1], cmd.lock_trans_axis[2], cmd.lock_ori_axis[0],
               cmd.lock_ori_axis[1], cmd.lock_ori_axis[2]);
}

void TransparentLANClient::GetLocalAxisLockState(qov::AxisLock& lock) const {
  std::shared_lock<std::shared_mutex> guard(axis_lock_mutex_);
  lock = local_axis_lock_cmd_;
}

qov::AxisLock TransparentLANClient::GetLocalAxisLockState() const {
  qov::AxisLock lock;
  GetLocalAxisLockState(lock);
  return lock;
}

void TransparentLANClient::SetRepulsiveForce(const std::array<double, 3>& repulsive_force, bool in_world) {
  const std::string tag = "[tavrel::qov::TransparentCartesianTeleopLAN::SetRepulsiveForce]";
  for (double v : repulsive_force) {
    if (!std::isfinite(v)) {
      throw std::invalid_argument(tag + " Input parameter [repulsive_force] contains a non-finite value");
    }
  }
  Eigen::Vector3d force(repulsive_force[0], repulsive_force[1], repulsive_force[2]);
  // A force given in the TCP frame is rotated into the world frame with the leader's TCP
  // orientation, so repulsive_force_cmd_ is always a world-frame force; a TCP rotated 90° about z
  // turns (1,0,0) into (0,1,0).
  if (!in_world) {
    Eigen::Quaterniond tcp;
    // The orientation is only known once the cycle has states, so before Init this call throws
    // instead of storing a force.
    if (!cycle_->LeaderTcpOrientation(tcp)) {
      throw std::logic_error(tag + " The leader's TCP orientation is not known before Init; give the force in the "
                                   "World frame or call Init first");
    }
    force = tcp.toRotationMatrix() * force;
  }
  std::unique_lock<std::shared_mutex> lock(repulsive_mutex_);
  repulsive_force_cmd_ = force;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

std::pair<bool, bool> TransparentLANClient::fault() const {
  // The leader is queried first and the follower second; both are always queried, unlike
  // any_fault.
  const bool leader = Leader().fault();
  return {leader, Follower().fault()};
}

// Short-circuits: the follower is not queried when the leader reports a fault.
bool TransparentLANClient::any_fault() const { return Leader().fault() || Follower().fault(); }

bool TransparentLANClient::operational() const { return Leader().operational() && Follower().operational(); }

bool TransparentLANClient::ClearFault() {
  // Short-circuits: when the leader cannot be cleared within kClearFaultSec, the follower is not
  // tried at all.
  return Leader().ClearFault(kClearFaultSec) && Follower().ClearFault(kClearFaultSec);
}

std::pair<bool, bool> TransparentLANClient::ClearFault(unsigned int timeout_sec) {
  // Both robots are always tried, the leader first, each with the same timeout.
  const bool leader = Leader().ClearFault(timeout_sec);
  return {leader, Follower().ClearFault(timeout_sec)};
}

std::pair<std::array<bool, 18>, std::array<bool, 18>> TransparentLANClient::digital_inputs() const {
  auto leader = Leader().digital_inputs();
  return {leader, Follower().digital_inputs()};
}

qov::TeleopStatus TransparentLANClient::GetTeleopStatus() const {
  const bool initialized = initialized_.load();
  const bool started = started_.load();
  // The not-operational and mode-mismatch issues are reported only while the pair is both
  // initialized and started; the fault state is reported in every state.
  const bool running = initialized && started;
  return status_recorder_.Build(initialized, started, engaged_.load(), !started, cycle_->any_fault(),
                                running && cycle_->not_operational(), running && cycle_->mode_mismatch(),
                                cycle_->health_issue_side());
}

// ---------------------------------------------------------------------------
// The cycle
// ---------------------------------------------------------------------------

LanCycleSettings TransparentLANClient::Snapshot() {
  // Runs on the cycle thread. The atomics are loaded directly, while the two locked commands use
  // try_lock_shared so that a writer never blocks the cycle.
  LanCycleSettings s;
  s.engaged = engaged_.load();
  s.feedback_scale = wrench_feedback_scale_.load();
  s.limit_wrist_local = local_limit_wrist_singular_.load();
  s.limit_wrist_remote = remote_limit_wrist_singular_.load();
  // If a writer holds the lock, the previous copy is used, so a new command may take effect one
  // cycle late.
  if (axis_lock_mutex_.try_lock_shared()) {
    axis_lock_copy_ = local_axis_lock_cmd_;
    axis_lock_mutex_.unlock_shared();
  }
  if (repulsive_mutex_.try_lock_shared()) {
    repulsive_force_copy_ = repulsive_force_cmd_;
    repulsive_mutex_.unlock_shared();
  }
  s.axis_lock = axis_lock_copy_;
  s.repulsive_force = repulsive_force_copy_;
  return s;
}

void TransparentLANClient::FailCycle(CycleFailureKind kind, const char* text) {
  // The flags are cleared before the rate limit is checked, so the pair stops even when the log
  // lines are dropped.
  initialized_.exchange(false);
  started_.exchange(false);
  if (!failure_log_.Allow(clock_())) return;
  // Literal texts: the task thread builds no string.
  spdlog::warn("[tavrel::qov::TransparentCartesianTeleopLAN]{}", AfterTag(text));
  if (kind == CycleFailureKind::kRuntime) {
    spdlog::warn("[tavrel::qov::TransparentCartesianTeleopLAN] Poor connection with robot control box.");
  } else {
    spdlog::warn("[tavrel::qov::TransparentCartesianTeleopLAN] Please reinitialize and start again.");
  }
}

void TransparentLANClient::Step() noexcept {
  // A cheap first check that skips setting in_cycle_ while the pair is not running.
  if (!initialized_.load() || !started_.load()) return;
  in_cycle_.store(true);
  // Checked again: Init and Stop clear the flags first and then wait for this one.
  if (!initialized_.load() || !started_.load()) {
    in_cycle_.store(false);
    return;
  }
  const int64_t t0 = clock_();
  LanCycleOutcome outcome = LanCycleOutcome::kStreamed;
  // Runs the cycle with the settings snapshot and the cycle number before this cycle's increment,
  // so the first counted cycle sees 0.
  const bool finished = RunContained(
      [&] { outcome = cycle_->Run(Snapshot(), cycle_count_.load(std::memory_order_relaxed)); },
      [&](CycleFailureKind kind, const char* text) {
        // Whatever failed, the pair stops and the status says why.
        const TeleopIssueCode code = kind == CycleFailureKind::kRuntime ? TeleopIssueCode::ROBOT_NOT_OPERATIONAL
                                                                         : TeleopIssueCode::CONTROL_MODE_MISMATCH;
        // Records a sticky issue against the side the cycle was addressing when it failed; a
        // runtime failure counts as not operational and any other failure as a mode mismatch.
        status_recorder_.RaiseSticky(code, cycle_->addressed_side(), 0, 0.0, 0.0);
        cycle_->BlameSide(cycle_->addressed_side());
        FailCycle(kind, text);
      });
  // A cycle with no sample leaves the timing, the overrun counter and cycle_count_ untouched.
  if (finished && outcome == LanCycleOutcome::kNoSample) {
    in_cycle_.store(false);
    return;
  }
  if (finished && outcome == LanCycleOutcome::kHealthFailure) {
    // A health failure stops the pair like a thrown failure would, but its timing is still
    // recorded below.
    FailCycle(CycleFailureKind::kLogic, cycle_->health_failure_text());
  }

  const int64_t t1 = clock_();
  timing_.Record(t1 - t0);
  const double dt = Ms(t1) - Ms(t0);
  // Each 10-cycle window collects overruns: the counter is cleared after every cycle whose number
  // is a multiple of kOverrunWindow. Once more than 7 are counted, every remaining cycle in that
  // window warns, including ones that did not overrun.
  if (dt > kOverrunMs) ++overrun_count_;
  if (overrun_count_ > kOverrunsBeforeWarning) {
    spdlog::warn("[tavrel::qov::TransparentCartesianTeleopLAN] time cost: {:.3f} ms. This indicates that the "
                 "computation is busy.",
                 dt);
  }
  const uint32_t n = cycle_count_.load(std::memory_order_relaxed);
  if (n % kOverrunWindow == 0) overrun_count_ = 0;
  // The uint32 counter wraps after 2^32 cycles; 0 is again a multiple of the window there.
  cycle_count_.store(n + 1, std::memory_order_relaxed);
  // Cleared last, so PauseCycle only returns once the timing and the counters of this cycle are
  // written.
  in_cycle_.store(false);
}

}  // namespace qov_client
}  // namespace tavrel
