/*
 * Runs one side of a WAN teleoperation pair: it connects the local arm (or takes an injected arm
 * and channel), checks that the arm is a 7-joint arm, and builds a WanCycle over that arm and the
 * status recorder. The application calls the bring-up methods, then Init, Start and, on the
 * leader, Engage, in that order. Each of those gates on the flag the one before it set. Step runs
 * on the pair's task thread: each cycle it publishes this side's record, filters the peer's newest
 * record for finiteness, plausible size and timing, and lets the link supervisor judge the link.
 * Once initialised and started, it streams one command to the robot. Init and Stop take the cycle
 * over through cycle_mutex_ and handover_requests_, so they never overlap a step. The axis lock is
 * passed from the application to the step under a shared mutex that the step only tries.
 */
#include "teleop_wan/transparent_wan_client.h"

#include <spdlog/spdlog.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "teleop/client_types.h"
#include "teleop/config_checks.h"
#include "teleop/log_level_guard.h"
#include "teleop/robot_arm.h"
#include "teleop/robot_prep.h"
#include "teleop_service/teleop_session.h"

namespace tavrel {
namespace qov_client {

namespace {

using qov::TeleopIssueCode;

// Prefixes for log lines and exception texts; the Init and Stop variants mark errors raised by
// those paths.
const std::string kTag = "[tavrel::qov::TransparentCartesianTeleopWAN]";
const std::string kInitTag = "[tavrel::qov::TransparentCartesianTeleopWAN::Init]";
const std::string kStopTag = "[tavrel::qov::TransparentCartesianTeleopWAN::Stop]";
// Passed with the scaled stiffness to SetCartesianImpedance: the same 0.3 on each of the six
// Cartesian axes.
const std::array<double, 6> kStiffnessDamping = {0.3, 0.3, 0.3, 0.3, 0.3, 0.3};
constexpr double kLeaderStiffness = 0.75;
constexpr double kFollowerStiffness = 0.2;
// Seconds given to ClearFault when SendEnableSignal finds a fault.
constexpr unsigned int kClearFaultSec = 30;
// WaitUntilOperational polls this many times at one-second spacing, so the wait lasts about 10 s.
constexpr int kOperationalPolls = 10;
// Longest wait for a step in flight; a step that takes longer is broken.
constexpr auto kCycleDrainLimit = std::chrono::seconds(5);
// A tenth of a cycle: the application gets the cycle state soon after the
// step in flight ends.
constexpr auto kCycleDrainPoll = std::chrono::microseconds(100);

// A wrench an arm measures is one its joints can hold: no moment beyond its
// strongest joint's torque limit, no force beyond that torque at a 0.1 m
// lever. A peer may send twice that; no operator's push and no contact an
// arm takes comes near it, while a flipped exponent bit lands far beyond.
constexpr double kShortestLeverM = 0.1;
constexpr double kPeerWrenchMargin = 2.0;

// Takes the largest finite joint torque limit, so a NaN or infinite entry cannot inflate the
// bound. It returns 0 when no entry is finite and positive, and CheckArmShape refuses that.
double StrongestJointTorque(const mox::RobotInfo& info) {
  double strongest = 0.0;
  for (double t : info.joint_torque_max) {
    if (std::isfinite(t) && t > strongest) strongest = t;
  }
  return strongest;
}

// The arm's joint and link tables the cycle indexes, and the torque limits
// the peer's wrench is bounded by.
void CheckArmShape(const mox::RobotInfo& info, const std::string& sn) {
  // Needs DoF_m of exactly 7 and DoF equal to DoF_e plus DoF_m. Each of the four joint tables must
  // hold DoF entries, and a positive strongest torque keeps the peer wrench bound above zero.
  const bool fits = info.DoF_m == 7 && info.DoF == info.DoF_e + info.DoF_m &&
                    info.joint_pos_upper.size() == info.DoF && info.joint_pos_lower.size() == info.DoF &&
                    info.joint_vel_max.size() == info.DoF && info.joint_torque_max.size() == info.DoF &&
                    StrongestJointTorque(info) > 0.0;
  if (!fits) {
    throw std::logic_error(kTag + " Robot [" + sn + "] is not supported: teleoperation needs an arm of 7 joints");
  }
}

// For a strongest joint torque of 100 N*m, the bound is {2 * 100 / 0.1, 2 * 100} = {2000 N, 200
// N*m}.
PeerWrenchBound PeerWrenchBoundFor(const mox::RobotInfo& info) {
  const double torque = StrongestJointTorque(info);
  return {kPeerWrenchMargin * torque / kShortestLeverM, kPeerWrenchMargin * torque};
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

TransparentWANClient::TransparentWANClient(const std::pair<std::string, std::string>& robot_pair_sn,
                                           const std::shared_ptr<teleop_service::TeleopSession>& session,
                                           qov::Role role, const qov::NetworkCfgStd& network_cfg, bool verbose)
    : role_(role), verbose_(verbose), session_(session), clocks_(WanClocks::System()) {
  // The role is checked first, so an invalid role throws before the session check and before any
  // robot or network activity.
  InitLocalSn(robot_pair_sn);
  // A null session pointer, or a session whose handle is empty, is refused before the robot is
  // contacted.
  if (!session_ || !session_->session) {
    throw std::logic_error(kTag + " The WAN session is not open");
  }
  spdlog::info(kTag + " {} | {} | {}", local_sn_, role_ == qov::WAN_TELEOP_LEADER ? "LEADER" : "FOLLOWER",
               network_cfg.is_tcp_server ? "server" : "client");
  spdlog::info(kTag + " Server IP:port {}:{}", network_cfg.public_ipv4_address, network_cfg.listening_port);
  InitRobotAndTransport(robot_pair_sn, network_cfg.lan_interface_whitelist);
}

// No robot_, model_ or session_ exists in this form, so every method that goes through Robot()
// throws std::logic_error.
TransparentWANClient::TransparentWANClient(const std::pair<std::string, std::string>& robot_pair_sn, qov::Role role,
                                           std::unique_ptr<TeleopArm> arm, std::unique_ptr<PeerChannel> channel,
                                           bool verbose, WanClocks clocks)
    : role_(role), verbose_(verbose), clocks_(std::move(clocks)) {
  InitLocalSn(robot_pair_sn);
  // The info is read and checked while the caller's pointer still owns the arm, so a refused arm
  // is destroyed with the parameter.
  local_info_ = arm->info();
  CheckArmShape(local_info_, local_sn_);
  SetPeerWrenchBound();
  arm_ = std::move(arm);
  channel_ = std::move(channel);
  local_data_.version = qov::kVersion;
  // The cycle keeps references to *arm_ and recorder_, so arm_ must be in place first. cycle_ is
  // declared after both and is destroyed before them.
  cycle_ = std::make_unique<WanCycle>(*arm_, recorder_, role_ == qov::WAN_TELEOP_LEADER, local_sn_);
  cycle_->InitVBModelParams();
}

TransparentWANClient::~TransparentWANClient() = default;

// The leader drives the pair's first serial and the follower the second; any other role throws
// std::invalid_argument.
void TransparentWANClient::InitLocalSn(const std::pair<std::string, std::string>& robot_pair_sn) {
  if (role_ == qov::WAN_TELEOP_LEADER) {
    local_sn_ = robot_pair_sn.first;
  } else if (role_ == qov::WAN_TELEOP_FOLLOWER) {
    local_sn_ = robot_pair_sn.second;
  } else {
    throw std::invalid_argument(kTag + " Invalid role provided.");
  }
}

void TransparentWANClient::InitRobotAndTransport(const std::pair<std::string, std::string>& robot_pair_sn,
                                                 const std::vector<std::string>& lan_interface_whitelist) {
  spdlog::info(kTag + " Connecting to robot [{}]", local_sn_);
  {
    // The robot client's own lines stay quiet while it connects.
    LogLevelGuard quiet(spdlog::level::err);
    // Failures while building the robot or its model are rethrown under kTag while the log level
    // is still raised.
    RethrowWithTag(kTag, [&] {
      robot_ = std::make_shared<mox::Robot>(local_sn_, lan_interface_whitelist, /*verbose=*/false, /*lite=*/false);
      model_ = std::make_unique<mox::Model>(*robot_, Eigen::Vector3d(0.0, 0.0, -9.81));
      robot_->SetTimelinessFailureLimit(5);
    });
  }
  // The info is only available once the robot connection exists. The FT sensor and arm shape are
  // checked before the channel and the cycle are built.
  local_info_ = robot_->info();
  if (!local_info_.has_ft_sensor) {
    throw std::logic_error(kTag + " A force-torque (FT) sensor is not installed on robot [" + local_sn_ + "]");
  }
  CheckArmShape(local_info_, local_sn_);
  SetPeerWrenchBound();
  local_data_.version = qov::kVersion;
  // The channel keys are built from both serials and this side's role.
  channel_ = std::make_unique<ZenohPairChannel>(
      session_->session, MakePairChannelKeys(robot_pair_sn.first, robot_pair_sn.second, role_));
  // RobotArm keeps a reference to *model_. model_ is declared before arm_, so it outlives the arm
  // at destruction.
  arm_ = std::make_unique<RobotArm>(robot_, *model_);
  cycle_ = std::make_unique<WanCycle>(*arm_, recorder_, role_ == qov::WAN_TELEOP_LEADER, local_sn_);
  cycle_->InitVBModelParams();
  spdlog::info(kTag + " Connected to robot [{}]", local_sn_);
  spdlog::info(kTag + " Waiting for WAN connection with the other robot over internet ...");
}

// The bound and its log line are computed once here, so on a rejection the step only prints a
// ready string.
void TransparentWANClient::SetPeerWrenchBound() {
  peer_wrench_bound_ = PeerWrenchBoundFor(local_info_);
  implausible_record_text_ = fmt::format(
      "{} The other site sent implausible values: dropped a record whose wrench exceeds {} N or {} N*m", kTag,
      peer_wrench_bound_.force, peer_wrench_bound_.moment);
}

// Every robot request goes through here. In the injected-arm form, robot_ is null, so these
// requests throw instead of dereferencing it.
mox::Robot& TransparentWANClient::Robot() const {
  if (!robot_) throw std::logic_error(kTag + " The pair has no robot connection");
  return *robot_;
}

// ---------------------------------------------------------------------------
// Bring-up
// ---------------------------------------------------------------------------

void TransparentWANClient::SendEnableSignal() {
  // An operational robot returns at once. An unreleased E-stop throws. A fault that cannot be
  // cleared is only logged, and the enable request is still sent.
  RethrowWithTag(kInitTag, [&] {
    mox::Robot& robot = Robot();
    if (robot.operational()) {
      spdlog::info(kInitTag + " Robot " + local_sn_ + " is already operational");
      return;
    }
    if (!robot.estop_released()) {
      throw std::runtime_error(kInitTag + " E-stop of robot [" + local_sn_ + "] has not been released");
    }
    if (robot.fault()) {
      spdlog::warn(kInitTag + " Fault occurred on robot " + local_sn_ + ", trying to clear ...");
      if (robot.ClearFault(kClearFaultSec)) {
        spdlog::info(kInitTag + " Fault on robot " + local_sn_ + " is cleared");
      } else {
        spdlog::error(kInitTag + " Fault on robot " + local_sn_ + " cannot be cleared.");
      }
    }
    spdlog::info(kInitTag + " Enabling robot " + local_sn_ + " ...");
    robot.Enable();
  });
}

// An already operational robot skips the polling entirely.
void TransparentWANClient::WaitForOperational() {
  mox::Robot& robot = Robot();
  if (robot.operational()) return;
  if (!WaitUntilOperational(robot, kOperationalPolls, std::chrono::seconds(1))) {
    throw std::runtime_error(kInitTag + " Still waiting for robot " + local_sn_ +
                             " to become operational, please check that the robot 1) has no fault, 2) is in "
                             "[Auto (remote)] mode");
  }
  spdlog::info(kInitTag + " Robot " + local_sn_ + " is now enabled");
}

void TransparentWANClient::SendCaliSensorSignal() {
  // The robot leaves the teleoperation mode: no step may stream meanwhile.
  PauseCycle();
  spdlog::warn(kInitTag + " Zeroing force/torque sensors, make sure nothing is in contact with the robot " +
               local_sn_);
  // The guard stays in force for the rest of the method, covering both robot requests.
  LogLevelGuard quiet(spdlog::level::err);
  RethrowWithTag(kTag, [&] {
    Robot().SwitchMode(mox::Mode::NRT_PRIMITIVE_EXECUTION);
    Robot().ExecutePrimitive("ZeroFTSensor", {}, true);
  });
}

void TransparentWANClient::WaitForCaliSensorDone() {
  {
    LogLevelGuard quiet(spdlog::level::err);
    // The quiet scope ends before the success line so that line is still printed; a timeout or
    // failure leaves by exception from inside the scope.
    WaitForPrimitiveState(Robot(), "terminated", kSensorZeroingTimeoutSec, kTag, "Robot " + local_sn_);
  }
  spdlog::info(kInitTag + " " + local_sn_ + " sensor zeroing complete");
}

// The robot is stopped before the mode switch; the force control frame is then set in the world
// frame.
void TransparentWANClient::LocalRobotSwitchRTMode() {
  LogLevelGuard quiet(spdlog::level::warn);
  RethrowWithTag(kTag, [&] {
    Robot().Stop();
    Robot().SwitchMode(mox::Mode::RT_CARTESIAN_MOTION_FORCE);
    Robot().SetForceControlFrame(mox::CoordType::WORLD, {0, 0, 0, 1, 0, 0, 0});
  });
}

void TransparentWANClient::SetLocalCartStiff(double scale) {
  LogLevelGuard quiet(spdlog::level::warn);
  // Written as "inside the range", so NaN is refused as well. For a scale of 0.2, each nominal
  // stiffness entry is multiplied by 0.2.
  if (!(scale > 0.0 && scale <= 1.0)) {
    throw std::invalid_argument(
        "[tavrel::qov::TransparentCartesianTeleopWAN::SetLocalCartStiff] Input scale outside the valid range (0,1].");
  }
  std::array<double, 6> K = local_info_.K_x_nom;
  for (double& k : K) k *= scale;
  Robot().SetCartesianImpedance(K, kStiffnessDamping);
}

// The step is paused before any robot request. If a later request throws, initialized_ stays
// false, because only InitCycle sets it, and InitCycle runs last.
void TransparentWANClient::Init(bool limit_wrist_singular) {
  PauseCycle();
  LocalRobotSwitchRTMode();
  if (role_ == qov::WAN_TELEOP_LEADER) {
    SetLocalCartStiff(kLeaderStiffness);
  } else {
    SetLocalCartStiff(kFollowerStiffness);
  }
  InitCycle(limit_wrist_singular);
}

void TransparentWANClient::InitCycle(bool limit_wrist_singular) {
  // PauseCycle clears the flags and lets the cycle go again. AcquireCycle then holds the cycle for
  // the reset itself, so no step sees a half-reset body.
  PauseCycle();
  if (!AcquireCycle()) {
    throw std::runtime_error(kInitTag + " A control cycle of robot " + local_sn_ + " did not finish");
  }
  // The releaser runs on every exit, including a throw from InitVBModelStates. initialized_ is set
  // only after every reset has succeeded.
  struct Release {
    TransparentWANClient* self;
    ~Release() { self->ReleaseCycle(); }
  } release{this};
  cycle_->InitVBModelStates();
  // Stored while the cycle is held, so the first step that sees initialized_ also sees this value.
  limit_wrist_singular_.store(limit_wrist_singular);
  recorder_.Reset();
  cycle_->ResetHealth();
  initialized_.exchange(true);
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

bool TransparentWANClient::AcquireCycle() {
  // The request is counted before the try, so Step stops starting new cycles and only the one in
  // flight must end. Polling every 100 µs for up to 5 s allows about 50 000 tries. On success, the
  // count stays raised until ReleaseCycle.
  handover_requests_.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + kCycleDrainLimit;
  while (!cycle_mutex_.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // On timeout, the request is withdrawn so the step resumes its cycles.
      handover_requests_.fetch_sub(1);
      spdlog::error(kTag + " A control cycle of robot {} did not finish", local_sn_);
      return false;
    }
    std::this_thread::sleep_for(kCycleDrainPoll);
  }
  return true;
}

void TransparentWANClient::ReleaseCycle() {
  // The mutex is unlocked before the request count drops, so a step that sees the count at zero
  // can take the mutex.
  cycle_mutex_.unlock();
  handover_requests_.fetch_sub(1);
}

void TransparentWANClient::PauseCycle() {
  // The flags are cleared before waiting. Any step that starts after the hand-over then exits
  // before streaming a command.
  initialized_.exchange(false);
  started_.exchange(false);
  // A step that began before the flags were cleared ends before this returns.
  if (AcquireCycle()) ReleaseCycle();
}

void TransparentWANClient::Start() {
  // Start needs only the initialised flag; calling it again just sets started_ to true again.
  if (!initialized_.load()) {
    throw std::logic_error("[tavrel::qov::TransparentCartesianTeleopWAN::Start] Initialization sequence has not been "
                           "triggered yet");
  }
  started_.exchange(true);
}

void TransparentWANClient::Engage(bool engage) {
  // On the follower, engaged_ is set only by the step from the leader's records, so Engage is
  // refused there.
  if (!started_.load()) {
    throw std::logic_error("[tavrel::qov::TransparentCartesianTeleopWAN::Engage] Start has not been triggered yet");
  }
  if (role_ != qov::WAN_TELEOP_LEADER) {
    throw std::logic_error("[tavrel::qov::TransparentCartesianTeleopWAN::Engage] Current role is not 'leader' !");
  }
  engaged_.exchange(engage);
}

void TransparentWANClient::Stop() {
  // The pause also applies to an injected-arm client, which then returns without a robot request.
  // A robot in fault is left unstopped with a warning. engaged_ is not touched.
  PauseCycle();
  if (!robot_) return;
  LogLevelGuard quiet(spdlog::level::warn);
  RethrowWithTag(kStopTag, [&] {
    if (robot_->fault()) {
      spdlog::warn(kStopTag + " Robot {} is in fault state, skipping Stop()", local_sn_);
    } else {
      robot_->Stop();
    }
  });
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

void TransparentWANClient::SetMaxContactWrench(const std::array<double, 6>& max_wrench) {
  const std::string tag = "[tavrel::qov::TransparentCartesianTeleopWAN::SetMaxContactWrench]";
  // The wrench values are validated before any robot request is sent.
  if (!started_.load()) throw std::logic_error(tag + " Teleoperation control loop is not started yet");
  CheckMaxContactWrench(max_wrench, tag);
  RethrowWithTag(tag, [&] { Robot().SetMaxContactWrench(max_wrench); });
}

void TransparentWANClient::SetNullSpacePosture(const std::vector<double>& ref_positions) {
  const std::string tag = "[tavrel::qov::TransparentCartesianTeleopWAN::SetNullSpacePosture]";
  if (!started_.load()) throw std::logic_error(tag + " Teleoperation control loop is not started yet");
  RethrowWithTag(tag, [&] { Robot().SetNullSpacePosture(ref_positions); });
}

namespace {

// Indexes RoleTypeStr by role; the constructor has already limited role_ to leader or follower.
void CheckLeaderRole(qov::Role role, const char* operation) {
  if (role != qov::WAN_TELEOP_LEADER) {
    throw std::logic_error(std::string("[tavrel::qov::TransparentCartesianTeleopWAN::") + operation +
                           "] Current role: " + qov::RoleTypeStr[role] +
                           ", expected role: " + qov::RoleTypeStr[qov::WAN_TELEOP_LEADER]);
  }
}

}  // namespace

void TransparentWANClient::SetAxisLockCmd(const qov::AxisLock& lock) {
  CheckLeaderRole(role_, "SetAxisLockCmd");
  // Used as an index into the frame names and compared every cycle.
  const auto coord = static_cast<unsigned int>(lock.coord);
  if (coord >= qov::CoordTypeStr.size()) {
    throw std::invalid_argument("[tavrel::qov::TransparentCartesianTeleopWAN::SetAxisLockCmd] Input parameter "
                                "[coord] is outside the valid range");
  }
  {
    // While this exclusive lock is held, the step's try of the shared lock fails, and the step
    // keeps the copy from its previous cycle.
    std::unique_lock<std::shared_mutex> guard(axis_lock_mutex_);
    axis_lock_ = lock;
  }
  spdlog::info("[tavrel::qov::TransparentCartesianTeleopWAN::SetAxisLockCmd] frame type:[{}], X Y Z Rx Ry Rz: "
               "[{},{},{},{},{},{}]",
               qov::CoordTypeStr[coord], lock.lock_trans_axis[0], lock.lock_trans_axis[1], lock.lock_trans_axis[2],
               lock.lock_ori_axis[0], lock.lock_ori_axis[1], lock.lock_ori_axis[2]);
}

void TransparentWANClient::GetAxisLockState(qov::AxisLock& out) const {
  CheckLeaderRole(role_, "GetAxisLockState");
  // This is the application's view: the value last set, not necessarily the copy the step is using
  // this cycle.
  std::shared_lock<std::shared_mutex> guard(axis_lock_mutex_);
  out = axis_lock_;
}

qov::AxisLock TransparentWANClient::GetAxisLockState() const {
  qov::AxisLock out;
  GetAxisLockState(out);
  return out;
}

void TransparentWANClient::SetTeleopLatencyLimit(double threshold_ms) {
  const std::string tag = "[tavrel::qov_client::TransparentWANClient::SetTeleopLatencyLimit]";
  // Written as "inside the range", so NaN is refused too.
  if (!(threshold_ms >= DBL_EPSILON)) throw std::invalid_argument(tag + " threshold_ms must be positive.");
  if (threshold_ms > kMaxLatencyLimitMs) {
    throw std::invalid_argument(tag + " The threshold for maximum delay cannot exceed 350ms.");
  }
  // RunCycle reads the limit once per cycle, so a change applies from the next cycle on.
  latency_limit_ms_.exchange(threshold_ms);
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

bool TransparentWANClient::CheckTeleopConnectionLatency(double& latency_ms) const {
  double mean = 0.0;
  // Snapshot returning zero means no samples yet, which is reported as 0 ms and false. With a
  // limit of 200, a mean of 120 gives true and a mean of 250 gives false.
  if (link_.average().Snapshot(mean) == 0) {
    latency_ms = 0.0;
    return false;
  }
  latency_ms = mean;
  return mean > 0.0 && mean < latency_limit_ms_.load();
}

qov::TeleopStatus TransparentWANClient::GetTeleopStatus() const {
  const bool initialized = initialized_.load();
  const bool started = started_.load();
  // Not-operational and mode-mismatch are reported only while running. A robot fault is reported
  // in every state.
  const bool running = initialized && started;
  return recorder_.Build(initialized, started, engaged_.load(), !started, cycle_->robot_fault(),
                         running && cycle_->robot_not_operational(), running && cycle_->control_mode_mismatch(),
                         own_side());
}

// ---------------------------------------------------------------------------
// The step
// ---------------------------------------------------------------------------

const qov::AxisLock& TransparentWANClient::AxisLockSnapshot() {
  // If an application write holds the lock, the step keeps last cycle's copy rather than waiting.
  // Before the first successful try, that copy is a default-constructed lock.
  if (axis_lock_mutex_.try_lock_shared()) {
    axis_lock_copy_ = axis_lock_;
    axis_lock_mutex_.unlock_shared();
  }
  return axis_lock_copy_;
}

void TransparentWANClient::Step() noexcept {
  // The counter also advances on skipped cycles, so it counts calls. n starts at 1.
  const uint64_t n = cycle_count_.fetch_add(1) + 1;
  // Init or Stop is taking the cycle state over: this cycle is skipped.
  if (handover_requests_.load() > 0) return;
  // The step never blocks. If Init or Stop holds the cycle, this call returns without doing
  // anything.
  std::unique_lock<std::mutex> hold(cycle_mutex_, std::try_to_lock);
  if (!hold.owns_lock()) return;
  recorder_.BeginKinematicCycle();
  // Failures reported by RunContained go to FailCycle, which clears the flags; Step itself lets
  // nothing escape.
  RunContained([&] { RunCycle(n); }, [&](CycleFailureKind kind, const char* text) { FailCycle(kind, text); });
}

void TransparentWANClient::RunCycle(uint64_t n) {
  // With kLogEvery at 1000, periodic lines come every thousandth cycle.
  const bool log_cycle = n % kLogEvery == 0;
  const bool leader = role_ == qov::WAN_TELEOP_LEADER;

  // Local robot: states, link frames, repulsive wrench.
  const bool have_states = cycle_->UpdateLocalStates();
  Eigen::Vector3d f_r = Eigen::Vector3d::Zero();
  Eigen::Vector3d m_r = Eigen::Vector3d::Zero();
  // Without fresh local states, no forward kinematics is run and the repulsive wrench stays zero.
  if (have_states) {
    cycle_->UpdateLocalFK();
    cycle_->BeginCycle();
    const Wrench6 r = cycle_->ComputeLocalRepulsiveForce(limit_wrist_singular_.load(), log_cycle);
    // The norm is capped while the direction is kept, for example a 40 N repulsive force becomes
    // 25 N along the same direction.
    f_r = ClampNorm(r.head<3>(), kMaxRepulsiveForce);
    m_r = ClampNorm(r.tail<3>(), kMaxRepulsiveMoment);
  }
  const qov::AxisLock& lock = AxisLockSnapshot();

  // This side's record.
  const bool engaged = engaged_.load();
  // The local wrench is only sent while started and engaged; otherwise the record carries zeros.
  // Here the locks apply with a zero remote part.
  if (have_states && started_.load() && engaged) {
    const Eigen::Vector3d f = cycle_->UpdateExtForceWithAxisLocking(lock, f_r, Eigen::Vector3d::Zero());
    const Eigen::Vector3d m = cycle_->UpdateExtMomentWithAxisLocking(lock, m_r, Eigen::Vector3d::Zero());
    for (int i = 0; i < 3; ++i) {
      local_data_.wrench[static_cast<size_t>(i)] = f[i];
      local_data_.wrench[static_cast<size_t>(i) + 3] = m[i];
    }
  } else {
    local_data_.wrench.fill(0.0);
  }
  // Only the leader's record carries its engage flag; on the follower the field is left as it is.
  if (leader) local_data_.engaged = engaged;
  local_data_.timestamp_ms = clocks_.wall_ms();
  local_data_.issue_bits = recorder_.SideIssueBits(own_side()) & kPeerIssueMask;
  local_data_.joint_mask = recorder_.SideJointMask(own_side());
  // A failed publish is swallowed so the peer's record and the link are still handled this cycle.
  try {
    channel_->Publish(local_data_);
  } catch (...) {  // a record that cannot go out is dropped, as under congestion
  }

  // The peer's record and the link.
  const int64_t now_ns = clocks_.monotonic_ns();
  const int64_t wall_ms = clocks_.wall_ms();
  const double limit = latency_limit_ms_.load();  // one value for the whole cycle
  // A rejected record is passed to Judge, so the link counts as lost this cycle even though a
  // record arrived.
  const bool rejected = ReceivePeer(log_cycle, now_ns, wall_ms, limit);
  ApplyVerdict(link_.Judge(wall_ms, now_ns, limit, rejected), limit, log_cycle);

  if (have_states) {
    // remote_wrench_ is zero here if this cycle's verdict was not OK, because ApplyVerdict clears
    // it.
    cycle_->SetLockedWrench(cycle_->UpdateExtForceWithAxisLocking(lock, f_r, remote_wrench_.head<3>()),
                            cycle_->UpdateExtMomentWithAxisLocking(lock, m_r, remote_wrench_.tail<3>()));
  }
  // A pair that is not running still exchanges records and judges the link, but it closes the
  // kinematic cycle and sends no command.
  if (!initialized_.load() || !started_.load() || !have_states) {
    recorder_.EndKinematicCycle();
    return;
  }

  // Started: body, avoidance, target, health, one command.
  cycle_->UpdateDamping(leader ? remote_wrench_ : cycle_->ext_wrench_world(), f_r);
  cycle_->LocalJntLimitAvoidance(log_cycle);
  recorder_.EndKinematicCycle();
  cycle_->KeepHoldPose();
  cycle_->ComputeLocalTargetPose();
  // The health check comes after the target is computed. A failure raises a sticky issue and
  // throws, so FailCycle clears initialised and started.
  const auto [operational, in_mode] = cycle_->UpdateRobotHealthFlags();
  if (!operational) {
    recorder_.RaiseSticky(TeleopIssueCode::ROBOT_NOT_OPERATIONAL, own_side(), 0, 0.0, 0.0);
    throw std::logic_error("[tavrel::qov::TransparentCartesianTeleopWAN] Robots is not operational.");
  }
  if (!in_mode) {
    recorder_.RaiseSticky(TeleopIssueCode::CONTROL_MODE_MISMATCH, own_side(), 0, 0.0, 0.0);
    throw std::logic_error("[tavrel::qov::TransparentCartesianTeleopWAN] Control mode mismatch.");
  }
  // The leader always streams its target. An unengaged follower instead reanchors its body and
  // streams a hold.
  if (leader || engaged_.load()) {
    cycle_->StreamTarget();
  } else {
    cycle_->ReanchorBody();
    cycle_->StreamHold();
  }
}

bool TransparentWANClient::ReceivePeer(bool log_cycle, int64_t now_ns, int64_t wall_ms, double limit) {
  // If no new record arrived, the previous remote wrench keeps applying until the link judges
  // otherwise.
  if (!channel_->TakeLatest(incoming_)) return false;
  if (!PeerRecordUsable(incoming_)) {
    // It never reaches the body or the robot, and the last good one is not reused as fresh.
    dropped_peer_records_.fetch_add(1);
    if (bad_record_log_.Allow(now_ns)) {
      spdlog::error(kTag + " Dropped a record of the other site whose wrench is not finite");
    }
    return true;
  }
  if (!PeerWrenchPlausible(incoming_, peer_wrench_bound_)) {
    // Finite but beyond what a robot measures: it would fling the body, so it goes the same way.
    dropped_peer_records_.fetch_add(1);
    if (implausible_record_log_.Allow(now_ns)) spdlog::error("{}", implausible_record_text_);
    return true;
  }
  // Its stamp still tells how late the peer's records come, so the link is
  // judged as before; whether it may drive anything is judged on its own.
  link_.RecordArrived(incoming_.timestamp_ms, now_ns);
  if (!PeerRecordTimely(wall_ms, limit, now_ns)) {
    // As if nothing had come: the last record used keeps holding until the link judges otherwise.
    return false;
  }
  last_used_stamp_ms_ = incoming_.timestamp_ms;
  remote_data_ = incoming_;
  // A version mismatch is logged on periodic cycles, but the wrench is still used. Peer issue bits
  // are merged only when the versions match.
  const bool same_version = remote_data_.version == qov::kVersion;
  if (!same_version && log_cycle) {
    spdlog::error(kTag + " Incompatible WAN teleop protocol: local QOV version '{}', remote '{}'", qov::kVersion,
                  teleop_service::PrintableText(remote_data_.version));
  }
  for (int i = 0; i < 6; ++i) remote_wrench_[i] = remote_data_.wrench[static_cast<size_t>(i)];
  // The follower's engage state follows the leader's record from this cycle on.
  if (role_ == qov::WAN_TELEOP_FOLLOWER) engaged_.exchange(remote_data_.engaged);
  remote_timestamp_ms_.store(remote_data_.timestamp_ms);
  peer_records_.fetch_add(1);
  if (same_version) {
    const qov::TeleopIssueSide peer =
        role_ == qov::WAN_TELEOP_FOLLOWER ? qov::TeleopIssueSide::LEADER : qov::TeleopIssueSide::FOLLOWER;
    recorder_.MergePeerIssues(peer, remote_data_.issue_bits & kPeerIssueMask, remote_data_.joint_mask);
  }
  return false;
}

bool TransparentWANClient::PeerRecordTimely(int64_t wall_ms, double limit, int64_t now_ns) {
  const int64_t stamp = incoming_.timestamp_ms;
  // JudgePeerRecordTiming compares the stamp with this site's wall clock, the limit and the last
  // stamp used. Anything other than usable is counted as dropped.
  const PeerRecordTiming timing = JudgePeerRecordTiming(stamp, wall_ms, limit, last_used_stamp_ms_);
  if (timing == PeerRecordTiming::kUsable) return true;
  dropped_peer_records_.fetch_add(1);
  // The same age feeds both late messages. For a stamp ahead of the clock it is printed negated,
  // so both messages show a positive number of milliseconds.
  const int64_t age = LinkSupervisor::LatencySample(wall_ms, stamp);
  // Out-of-order drops have their own limiter, so they cannot hide the late-record lines.
  if (timing == PeerRecordTiming::kOutOfOrder) {
    if (out_of_order_log_.Allow(now_ns)) {
      spdlog::warn("{} Dropped a record of the other site stamped {} ms before the last one used (replayed or "
                   "overtaken)",
                   kTag, *last_used_stamp_ms_ - stamp);
    }
  } else if (late_record_log_.Allow(now_ns)) {
    if (timing == PeerRecordTiming::kTooOld) {
      spdlog::warn("{} Dropped a record of the other site stamped {} ms ago, beyond the latency limit of {} ms", kTag,
                   age, limit);
    } else {
      spdlog::warn("{} Dropped a record of the other site stamped {} ms ahead of this site's clock, beyond the "
                   "latency limit of {} ms; synchronize clocks on both machines",
                   kTag, -age, limit);
    }
  }
  return false;
}

void TransparentWANClient::ApplyVerdict(const LinkVerdict& verdict, double limit, bool log_cycle) {
  const double g = verdict.latency_ms;
  // An OK link updates the healthy latency. In verbose mode, a delay of 200 ms or more is warned
  // on periodic cycles.
  if (verdict.condition == LinkCondition::kOk) {
    recorder_.SetNetworkHealthy(g, limit);
    if (verbose_ && log_cycle && g >= kDelayWarningMs) spdlog::warn("WAN connection delay: {} ms", g);
    return;
  }
  // Any condition other than clock mismatch or high latency is reported as disconnected.
  TeleopIssueCode code = TeleopIssueCode::NETWORK_DISCONNECTED;
  if (verdict.condition == LinkCondition::kClockMismatch) code = TeleopIssueCode::CLOCK_MISMATCH;
  if (verdict.condition == LinkCondition::kHighLatency) code = TeleopIssueCode::HIGH_LATENCY;
  recorder_.SetNetworkIssue(code, g, limit);
  if (verbose_ && log_cycle) {
    switch (verdict.condition) {
      case LinkCondition::kDisconnected:
        spdlog::warn(
            "Network connection is not established. Possible reasons:\n1.The local PC is unable to establish a "
            "stable connection to the Internet.\n2.Leader-follower serial number or role mismatched on both "
            "sides.\n3.Teleop service is currently unavailable.");
        break;
      case LinkCondition::kClockMismatch:
        spdlog::warn("Teleop is forced to disengage. Measured latency is negative ({} ms); synchronize clocks on both "
                     "machines.",
                     g);
        break;
      default:
        spdlog::warn("Teleop is forced to disengage. Message latency: {} ms, exceeded threshold: {} ms", g, limit);
        break;
    }
  }
  // Every non-OK verdict clears the peer wrench and disengages the follower; the leader's own
  // engage flag is left as the operator set it.
  remote_wrench_.setZero();
  if (role_ == qov::WAN_TELEOP_FOLLOWER) engaged_.exchange(false);
}

void TransparentWANClient::FailCycle(CycleFailureKind kind, const char* text) {
  // The flags are cleared before the rate limiter, so even an unlogged failure stops streaming
  // until Init and Start are called again.
  initialized_.exchange(false);
  started_.exchange(false);
  // At most one failure report per second; later failures in the same second are silent.
  if (!failure_log_.Allow(clocks_.monotonic_ns())) return;
  if (kind == CycleFailureKind::kOther) {
    spdlog::warn(kTag + " Exception occurred. Try reinitialize and start again");
    return;
  }
  spdlog::warn("[tavrel::qov::TransparentCartesianTeleopWAN]{}", AfterTag(text));
  if (kind == CycleFailureKind::kLogic) {
    spdlog::warn(kTag + " Please reinitialize and start again.");
  } else if (kind == CycleFailureKind::kRuntime) {
    spdlog::warn(kTag + " Unstable connection detected with the robot control box.");
  }
}

}  // namespace qov_client
}  // namespace tavrel
