/*
 * Runs joint-space teleoperation over leader–follower robot pairs on one network. The public
 * JointTeleopLAN forwards to Impl, which connects the pairs in its constructor. Impl's Init
 * enables the robots, zeroes their force/torque sensors and holds their current poses. SyncPose
 * must then align every pair, and Start switches them to joint impedance and starts one step task
 * per pair. Each task calls StepTeleop: read states, take a fresh settings copy, run the step,
 * report issues, stream both commands. Flags initialized, started, and each pair's pose_synced and
 * activated are atomics shared with those tasks. Setters change settings under settings_mutex and
 * bump settings_version so cycles notice.
 */
#include <spdlog/spdlog.h>

#include <cmath>
#include <exception>
#include <stdexcept>

#include <tavrel/mox/robot.h>

#include "teleop/client_types.h"
#include "teleop/config_checks.h"
#include "teleop/joint_teleop_lan_impl.h"
#include "teleop/log_level_guard.h"
#include "teleop/robot_prep.h"
#include "teleop/step_tasks.h"

namespace tavrel {
namespace qov {

namespace {

using qov_client::RunContained;

// Each operation's messages start with its own tag so a log line names the call that wrote it.
const std::string kTag = "[tavrel::qov::JointTeleopLAN]";
const std::string kInitTag = "[tavrel::qov::JointTeleopLAN::Init]";
const std::string kSyncTag = "[tavrel::qov::JointTeleopLAN::SyncPose]";
const std::string kStartTag = "[tavrel::qov::JointTeleopLAN::Start]";
const std::string kHomeTag = "[tavrel::qov::JointTeleopLAN::HomeAll]";
const char* const kModeMismatch =
    "[tavrel::qov::JointTeleopLAN] Control mode mismatch, please reinitialize and start again.";
const char* const kNotOperational =
    "[tavrel::qov::JointTeleopLAN] One or more robots is not operational, please reinitialize and start again.";
constexpr double kPi = 3.14159265358979323846;
// Zones at or below this count as no soft limit.
constexpr double kZoneEpsilon = 2.220446049250313e-16;

// E.g. Tag("DoF") gives "[tavrel::qov::JointTeleopLAN::DoF]".
std::string Tag(const char* operation) { return std::string("[tavrel::qov::JointTeleopLAN::") + operation + "]"; }

// The MoveJ "target" is sent in degrees: π/2 rad gives 90.
std::vector<double> Degrees(const std::vector<double>& radians) {
  std::vector<double> out;
  for (double r : radians) out.push_back(r / kPi * 180.0);
  return out;
}

// Runs `fn` on both robots of every pair even when one fails; the first
// error is raised afterwards.
template <typename Pairs, typename Fn>
void ForEachRobot(const Pairs& pairs, Fn fn) {
  // Only the first exception is kept. If the leader of pair 0 and the follower of pair 1 both
  // throw, all robots are still visited and the leader's error is rethrown.
  std::exception_ptr first;
  for (const auto& p : pairs) {
    for (mox::Robot* robot : {p->leader.get(), p->follower.get()}) {
      try {
        fn(*robot);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace

// ---------------------------------------------------------------------------
// Implementation object
// ---------------------------------------------------------------------------

JointTeleopLAN::Impl::Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                           const std::vector<std::string>& network_interface_whitelist) {
  spdlog::info("| | | | | | | | Tavrel QOV {} | | | | | | | |", kVersion);
  // Duplicate serials are rejected before any connection is made.
  qov_client::CheckDistinctSerials(robot_pairs_sn, "robot_pairs_sn", kTag);
  qov_client::RethrowWithTag(kTag, [&] {
    qov_client::validateNetworkConfig(network_interface_whitelist);
    for (const auto& [leader_sn, follower_sn] : robot_pairs_sn) {
      spdlog::info(kTag + " Connecting to robot pair [{}]-[{}]", leader_sn, follower_sn);
      auto pair = std::make_unique<Pair>();
      {
        // The guard's scope covers only the two robot connections, so the connection messages of
        // the pair above stay at their normal level.
        qov_client::LogLevelGuard quiet(spdlog::level::err);
        pair->leader = std::make_shared<mox::Robot>(leader_sn, network_interface_whitelist, false, false);
        pair->follower = std::make_shared<mox::Robot>(follower_sn, network_interface_whitelist, false, false);
      }
      const mox::RobotInfo& leader = pair->leader->info();
      // Leader and follower must share a DoF, because both get the same per-joint settings and
      // joint vectors. A mismatch throws before the pair is stored.
      if (leader.DoF != pair->follower->info().DoF) {
        throw std::logic_error(kTag + " Robots in a pair must have the same DoF");
      }
      // One disabled entry per joint. SetInertiaShaping later requires exactly this size.
      pair->settings.inertia_shaping.assign(leader.DoF, {false, 1.0});
      // The cycle's copy starts complete, so the first cycle has full-sized settings before any
      // setter runs, and later copies reuse its storage.
      pair->settings_copy = pair->settings;
      pair->step = std::make_unique<qov_client::JointTeleopStep>(leader, pair->follower->info());
      robot_pairs.push_back(std::move(pair));
    }
  });
  spdlog::info(kTag + " Connected to all robots");
}

// The tasks are stopped before the scheduler and robots are released, so no cycle touches a freed
// pair. Errors are logged because a destructor must not throw.
JointTeleopLAN::Impl::~Impl() {
  try {
    StopTasks();
  } catch (const std::exception& e) {
    spdlog::error("{}{}", kTag, qov_client::AfterTag(e.what()));
  } catch (...) {
    spdlog::error(kTag + " Unknown exception while stopping the control tasks");
  }
  spdlog::info(">>>>> Tavrel QOV exited <<<<<");
  scheduler.reset();
  while (!robot_pairs.empty()) robot_pairs.pop_back();
}

// The index is checked against the connected pairs. The operation name goes into the error's tag,
// e.g. "Status" or "Activate".
JointTeleopLAN::Impl::Pair& JointTeleopLAN::Impl::PairAt(unsigned int idx, const char* operation) const {
  if (idx >= robot_pairs.size()) {
    throw std::invalid_argument(Tag(operation) + " Input parameter [idx] is outside the valid range");
  }
  return *robot_pairs[idx];
}

// Fault is true when either robot of the pair reports one.
TeleopStatus JointTeleopLAN::Impl::Status(unsigned int idx) const {
  const Pair& p = PairAt(idx, "Status");
  const bool is_started = started.load();
  return p.recorder.Build(initialized.load(), is_started, p.activated.load(), !is_started,
                          p.leader->fault() || p.follower->fault(), false, false, TeleopIssueSide::NONE);
}

void JointTeleopLAN::Impl::Init() {
  // Init is refused while the loop runs, because it switches modes and moves the robots.
  if (started.load()) {
    throw std::logic_error(kInitTag + " Teleoperation control loop is running, please call Stop() first");
  }
  // Tasks left by a failed loop must not wake up when the flags are set again.
  StopTasks();
  // Every pair must be synced again after each Init before Start accepts it.
  for (const auto& p : robot_pairs) p->pose_synced.store(false);
  spdlog::info(kInitTag + " Enabling all connected robots ...");
  // All robots are enabled first and only then waited for, so their operational waits overlap
  // instead of adding up.
  for (const auto& p : robot_pairs) {
    qov_client::EnableRobot(*p->leader, kInitTag, waits);
    qov_client::EnableRobot(*p->follower, kInitTag, waits);
  }
  for (const auto& p : robot_pairs) {
    qov_client::WaitOperational(*p->leader, kInitTag, waits);
    qov_client::WaitOperational(*p->follower, kInitTag, waits);
  }
  spdlog::info(kInitTag + " Zeroing force/torque sensors ... Make sure all robots are not in contact with anything");
  // Zeroing is started on all robots before any wait, so the zeroings run side by side. Each wait
  // is bounded by zeroing_sec.
  for (const auto& p : robot_pairs) {
    p->leader->SwitchMode(mox::Mode::NRT_PRIMITIVE_EXECUTION);
    p->follower->SwitchMode(mox::Mode::NRT_PRIMITIVE_EXECUTION);
    p->leader->ExecutePrimitive("ZeroFTSensor", {}, true);
    p->follower->ExecutePrimitive("ZeroFTSensor", {}, true);
  }
  for (const auto& p : robot_pairs) {
    qov_client::WaitForPrimitiveState(*p->leader, "terminated", waits.zeroing_sec, kInitTag,
                                      "Leader robot " + p->leader->info().serial_number);
    qov_client::WaitForPrimitiveState(*p->follower, "terminated", waits.zeroing_sec, kInitTag,
                                      "Follower robot " + p->follower->info().serial_number);
  }
  // Held targets come from the positions measured after zeroing, so a loop started now holds the
  // robots where they stand.
  for (const auto& p : robot_pairs) {
    const std::vector<double> follower_q = p->follower->states().link_position;
    const std::vector<double> leader_q = p->leader->states().link_position;
    p->step->SetHeldTargets(follower_q, leader_q);
  }
  // Set only after every step passed. Any throw above leaves initialized false.
  initialized.store(true);
  spdlog::info(kInitTag + " Initialization sequence complete");
}

// With no positions the follower moves to the leader's current pose. Otherwise both robots move to
// the given pose.
void JointTeleopLAN::Impl::SyncPose(unsigned int idx, const std::vector<double>& sync_positions) {
  if (!initialized.load()) throw std::logic_error(kSyncTag + " Initialization sequence has not been triggered yet");
  Pair& p = PairAt(idx, "SyncPose");
  if (started.load()) {
    throw std::logic_error(kSyncTag + " Teleoperation control loop is running, please call Stop() first");
  }
  // An empty vector is allowed and selects the follower-only move.
  if (!sync_positions.empty() && sync_positions.size() != p.step->dof()) {
    throw std::invalid_argument(kSyncTag + " Size of input vector [sync_positions] does not match robot DoF");
  }
  spdlog::info(kInitTag + " Syncing pose for robot pair [{}] ...", idx);
  qov_client::LogLevelGuard quiet(spdlog::level::warn);
  const std::string leader_who = "Leader robot " + p.leader->info().serial_number;
  const std::string follower_who = "Follower robot " + p.follower->info().serial_number;
  // Both robots are held where they were sent: the reply that says a robot
  // reached its target can come before the states that show it (a reader
  // behind on a loaded computer), and a held target from such a late sample
  // would pull the robot back when the loop starts.
  std::vector<double> pose;
  // The leader's pose is read once, before the follower's move, so a leader moved by hand during
  // the sync is not followed.
  if (sync_positions.empty()) {
    pose = p.leader->states().link_position;
    const mox::ParamMap target{{"target", Degrees(pose)}};
    p.follower->ExecutePrimitive("MoveJ", target, true);
    qov_client::WaitForPrimitiveState(*p.follower, "reachedTarget", waits.motion_sec, kSyncTag, follower_who);
  } else {
    pose = sync_positions;
    const mox::ParamMap target{{"target", Degrees(pose)}};
    p.leader->ExecutePrimitive("MoveJ", target, true);
    p.follower->ExecutePrimitive("MoveJ", target, true);
    qov_client::WaitForPrimitiveState(*p.leader, "reachedTarget", waits.motion_sec, kSyncTag, leader_who);
    qov_client::WaitForPrimitiveState(*p.follower, "reachedTarget", waits.motion_sec, kSyncTag, follower_who);
  }
  // The commanded pose, not a measured one, becomes both held targets.
  p.step->SetHeldTargets(pose, pose);
  // Marked synced only after every MoveJ of this pair reported reachedTarget.
  p.pose_synced.store(true);
}

// Homing does not need Init: it switches each robot to primitive mode itself. All moves start
// before any wait, each bounded by motion_sec.
void JointTeleopLAN::Impl::HomeAll() {
  if (started.load()) {
    throw std::logic_error(kHomeTag + " Cannot home robots while teleoperation is running, please call Stop() first");
  }
  spdlog::info(kHomeTag + " Homing all connected robots ...");
  for (const auto& p : robot_pairs) {
    p->leader->SwitchMode(mox::Mode::NRT_PRIMITIVE_EXECUTION);
    p->follower->SwitchMode(mox::Mode::NRT_PRIMITIVE_EXECUTION);
    p->leader->ExecutePrimitive("Home", {}, true);
    p->follower->ExecutePrimitive("Home", {}, true);
  }
  for (const auto& p : robot_pairs) {
    qov_client::WaitForPrimitiveState(*p->leader, "reachedTarget", waits.motion_sec, kHomeTag,
                                      "Leader robot " + p->leader->info().serial_number);
    qov_client::WaitForPrimitiveState(*p->follower, "reachedTarget", waits.motion_sec, kHomeTag,
                                      "Follower robot " + p->follower->info().serial_number);
  }
  spdlog::info(kHomeTag + " All connected robots homed");
}

// The log level is lowered only for the preparation and task start. started is set last, so
// SetJointImpedance is accepted only once the tasks run.
void JointTeleopLAN::Impl::Start() {
  {
    qov_client::LogLevelGuard quiet(spdlog::level::warn);
    PrepareStart();
    StartTasks();
  }
  spdlog::info(kStartTag + " Teleoperation control loop has started");
  started.store(true);
}

// Start needs Init and a SyncPose for every pair. One unsynced pair blocks all of them.
void JointTeleopLAN::Impl::PrepareStart() {
  if (!initialized.load()) throw std::logic_error(kStartTag + " Initialization sequence has not been triggered yet");
  for (size_t i = 0; i < robot_pairs.size(); ++i) {
    if (!robot_pairs[i]->pose_synced.load()) {
      throw std::logic_error(kStartTag + " Pose of robot pair [" + std::to_string(i) + "] has not been synced yet");
    }
  }
  // A running loop ends before its robots change mode under it.
  StopTasks();
  started.store(false);
  for (const auto& p : robot_pairs) {
    p->leader->SwitchMode(mox::Mode::RT_JOINT_IMPEDANCE);
    p->follower->SwitchMode(mox::Mode::RT_JOINT_IMPEDANCE);
  }
  // Both robots get the leader's nominal stiffness times the default ratio. Joints past the ratio
  // table use its last ratio; e.g. nominal 3000 with ratio 0.5 gives 1500.
  for (const auto& p : robot_pairs) {
    // Both robots get the stiffness derived from the leader's nominal one.
    const std::vector<double>& nominal = p->leader->info().K_q_nom;
    std::vector<double> K_q(nominal.size());
    for (size_t i = 0; i < K_q.size(); ++i) {
      const double ratio = i < kDefaultJointStiffnessRatio.size() ? kDefaultJointStiffnessRatio[i]
                                                                  : kDefaultJointStiffnessRatio.back();
      K_q[i] = nominal[i] * ratio;
    }
    p->leader->SetJointImpedance(K_q, kDefaultJointDampingRatio);
    p->follower->SetJointImpedance(K_q, kDefaultJointDampingRatio);
  }
  // Each pair's step and issue recorder are reset, so a new run carries no state or issues from
  // the last one.
  for (const auto& p : robot_pairs) {
    p->step->Restart();
    p->recorder.Reset();
  }
}

// One task per pair, each calling StepTeleop with its pair index.
void JointTeleopLAN::Impl::StartTasks() {
  qov_client::StartStepTasks(scheduler, tasks_running_, static_cast<unsigned int>(robot_pairs.size()),
                             [this](unsigned int i) { StepTeleop(i); });
}

void JointTeleopLAN::Impl::StopTasks() { qov_client::StopStepTasks(scheduler, tasks_running_); }

// Flags are cleared first, so a cycle already running returns at its first check. The tasks then
// stop, and every robot is told to Stop even if one fails.
void JointTeleopLAN::Impl::Stop() {
  started.store(false);
  initialized.store(false);
  for (const auto& p : robot_pairs) p->pose_synced.store(false);
  StopTasks();
  ForEachRobot(robot_pairs, [](mox::Robot& robot) { robot.Stop(); });
}

// Clearing initialized makes every pair's next cycle return at once, not only this pair's. Init
// must run again. The issue stays raised with no side, and the warning is rate-limited by
// failure_log.
void JointTeleopLAN::Impl::Fail(Pair& p, TeleopIssueCode code, const char* text) noexcept {
  initialized.store(false);
  started.store(false);
  p.recorder.RaiseSticky(code, TeleopIssueSide::NONE, 0, 0.0, 0.0);
  if (p.failure_log.Allow(qov_client::SteadyNowNs())) spdlog::warn("{}{}", kTag, qov_client::AfterTag(text));
}

// Deactivates the pair, so the operator must activate it again. The leader is blamed if any leader
// joint tripped. The lowest set bit picks the joint: mask 0b1000 gives joint 3, reported as joint
// 4.
void JointTeleopLAN::Impl::ReportGuard(Pair& p, const qov_client::JointStepReport& report) noexcept {
  p.activated.store(false);
  const bool leader_side = report.leader_fast_joints != 0;
  const uint64_t mask = leader_side ? report.leader_fast_joints : report.follower_fast_joints;
  int joint = 0;
  while (joint < 63 && !(mask & (uint64_t{1} << joint))) ++joint;
  const mox::RobotInfo& info = leader_side ? p.leader->info() : p.follower->info();
  const mox::RobotStates& states = leader_side ? p.leader_states : p.follower_states;
  const size_t j = static_cast<size_t>(joint);
  // Value is the joint's absolute velocity and limit is the guard ratio times its maximum. An
  // index past either vector gives 0.
  const double value = j < states.link_velocity.size() ? std::fabs(states.link_velocity[j]) : 0.0;
  const double limit = j < info.joint_vel_max.size()
                           ? qov_client::JointTeleopStep::kVelocityGuardRatio * info.joint_vel_max[j]
                           : 0.0;
  p.recorder.RaiseSticky(TeleopIssueCode::HIGH_JOINT_VELOCITY,
                         leader_side ? TeleopIssueSide::LEADER : TeleopIssueSide::FOLLOWER, joint + 1, value, limit);
  // The sticky issue is always raised. Only the log is rate-limited.
  if (!p.guard_log.Allow(qov_client::SteadyNowNs())) return;
  // One warning line per tripped joint on either robot: two leader joints and one follower joint
  // give three lines.
  const int lines = __builtin_popcountll(report.leader_fast_joints | report.follower_fast_joints);
  for (int i = 0; i < lines; ++i) {
    spdlog::warn("[tavrel::qov::JointTeleopLAN] One or more joints exceeded {}% of joint velocity limit, a "
                 "re-activation is required to resume the teleoperation",
                 static_cast<int>(qov_client::JointTeleopStep::kVelocityGuardRatio * 100.0 + 0.5));
  }
}

// Errors never escape a cycle: they end in Fail. Without Init, or with an index out of range, the
// cycle returns silently.
void JointTeleopLAN::Impl::StepTeleop(unsigned int idx) noexcept {
  if (!initialized.load() || idx >= robot_pairs.size()) return;
  // One unsynced pair stops the cycles of every pair.
  for (const auto& pair : robot_pairs) {
    if (!pair->pose_synced.load()) return;
  }
  Pair& p = *robot_pairs[idx];
  mox::Robot& leader = *p.leader;
  mox::Robot& follower = *p.follower;
  // The mode and operational checks run before any state read or stream.
  if (leader.mode() != mox::Mode::RT_JOINT_IMPEDANCE || follower.mode() != mox::Mode::RT_JOINT_IMPEDANCE) {
    return Fail(p, TeleopIssueCode::CONTROL_MODE_MISMATCH, kModeMismatch);
  }
  if (!leader.operational() || !follower.operational()) {
    return Fail(p, TeleopIssueCode::ROBOT_NOT_OPERATIONAL, kNotOperational);
  }
  RunContained(
      [&] {
        // States are read into per-pair buffers reused each cycle.
        leader.states(p.leader_states);
        follower.states(p.follower_states);
        // try_lock keeps a cycle from ever blocking on a setter. When the lock is busy, the
        // version still differs and the copy is taken on a later cycle. settings_seen is written
        // only here.
        if (p.settings_version.load() != p.settings_seen && p.settings_mutex.try_lock()) {
          p.settings_copy = p.settings;  // same sizes: no allocation
          p.settings_seen = p.settings_version.load();
          p.settings_mutex.unlock();
        }
        const qov_client::JointStepReport report =
            p.step->Run(p.leader_states, p.follower_states, p.activated.load(), p.settings_copy);
        // A cycle that is not streamable raises no issues and sends no commands.
        if (!report.streamable) return;
        p.recorder.BeginKinematicCycle();
        if (report.guard_tripped) ReportGuard(p, report);
        // The cap at 64 matches the width of the soft_limit_joints mask.
        for (size_t j = 0; j < p.step->dof() && j < 64; ++j) {
          if (!(report.soft_limit_joints & (uint64_t{1} << j))) continue;
          const double q = p.leader_states.link_position[j];
          const mox::RobotInfo& info = leader.info();
          // The sign of the leader's position picks the limit: q = -2.8 rad is compared with the
          // lower limit, q = 0 also with the lower one.
          const double limit = q > 0.0 ? info.joint_pos_upper[j] : info.joint_pos_lower[j];
          p.recorder.Raise(TeleopIssueCode::JOINT_LIMIT, TeleopIssueSide::LEADER, static_cast<int>(j) + 1, q, limit,
                           true, qov_client::TeleopSingularityKind::NONE);
        }
        p.recorder.EndKinematicCycle();
        const qov_client::JointCommand& lc = p.step->leader_command();
        const qov_client::JointCommand& fc = p.step->follower_command();
        leader.StreamJointPosition(lc.position, lc.velocity, lc.acceleration);
        follower.StreamJointPosition(fc.position, fc.velocity, fc.acceleration);
      },
      [&](qov_client::CycleFailureKind kind, const char* text) {
        Fail(p,
             kind == qov_client::CycleFailureKind::kRuntime ? TeleopIssueCode::ROBOT_NOT_OPERATIONAL
                                                            : TeleopIssueCode::CONTROL_MODE_MISMATCH,
             text);
      });
}

// ---------------------------------------------------------------------------
// Handle
// ---------------------------------------------------------------------------

JointTeleopLAN::JointTeleopLAN(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                               const std::vector<std::string>& network_interface_whitelist)
    : pimpl_(std::make_unique<Impl>(robot_pairs_sn, network_interface_whitelist)) {}

// Defined here, where Impl is a complete type, as a unique_ptr to it requires.
JointTeleopLAN::~JointTeleopLAN() = default;

void JointTeleopLAN::Init() { pimpl_->Init(); }

void JointTeleopLAN::SyncPose(unsigned int idx, const std::vector<double>& sync_positions) {
  pimpl_->SyncPose(idx, sync_positions);
}

void JointTeleopLAN::HomeAll() { pimpl_->HomeAll(); }

void JointTeleopLAN::Start() { pimpl_->Start(); }

void JointTeleopLAN::Stop() { pimpl_->Stop(); }

// Only the flag changes. The pair's next cycle passes it to the step.
void JointTeleopLAN::Activate(unsigned int idx, bool activated) {
  pimpl_->PairAt(idx, "Activate").activated.store(activated);
}

// Negative, NaN and infinite zones are rejected. E.g. 5 degrees gives about 0.0873 rad with the
// limit on, and 0 turns it off.
void JointTeleopLAN::SetSoftLimit(unsigned int idx, double zone_degrees) {
  Impl::Pair& p = pimpl_->PairAt(idx, "SetSoftLimit");
  if (!(zone_degrees >= 0.0 && std::isfinite(zone_degrees))) {
    throw std::invalid_argument(Tag("SetSoftLimit") + " Input parameter [zone_degrees] contains value outside the "
                                                      "valid range");
  }
  std::lock_guard<std::mutex> lock(p.settings_mutex);
  p.settings.soft_limit_enabled = zone_degrees > kZoneEpsilon;
  p.settings.soft_limit_zone = zone_degrees / 180.0 * kPi;
  p.settings_version.fetch_add(1);
}

// Sizes must equal the DoF. Inertia must be finite for every joint, and positive only where
// shaping is enabled.
void JointTeleopLAN::SetInertiaShaping(unsigned int idx,
                                       const std::vector<std::pair<bool, double>>& shaped_joint_inertia) {
  const std::string tag = Tag("SetInertiaShaping");
  Impl::Pair& p = pimpl_->PairAt(idx, "SetInertiaShaping");
  if (shaped_joint_inertia.size() != p.step->dof()) {
    throw std::invalid_argument(tag + " Size of input vector [shaped_joint_inertia] does not match robot DoF");
  }
  for (const auto& [enabled, inertia] : shaped_joint_inertia) {
    if (!std::isfinite(inertia) || (enabled && !(inertia > 0.0))) {
      throw std::invalid_argument(tag + " Input parameter [shaped_joint_inertia] contains value outside the valid "
                                        "range");
    }
  }
  std::lock_guard<std::mutex> lock(p.settings_mutex);
  p.settings.inertia_shaping = shaped_joint_inertia;
  p.settings_version.fetch_add(1);
}

// Accepted only while the loop runs. Ratios must lie in [0, 1], and each robot is scaled by its
// own nominal stiffness.
void JointTeleopLAN::SetJointImpedance(unsigned int idx, const std::vector<double>& K_q_ratio,
                                       const std::vector<double>& Z_q) {
  const std::string tag = Tag("SetJointImpedance");
  if (!pimpl_->started.load()) throw std::logic_error(tag + " Teleoperation control loop is not started yet");
  Impl::Pair& p = pimpl_->PairAt(idx, "SetJointImpedance");
  const mox::RobotInfo& leader = p.leader->info();
  const mox::RobotInfo& follower = p.follower->info();
  // Checking the leader's DoF also covers the follower, since the constructor requires the same
  // DoF for both.
  if (K_q_ratio.size() != leader.DoF) {
    throw std::invalid_argument(tag + " Size of input vector [K_q_ratio] does not match robot DoF");
  }
  for (double r : K_q_ratio) {
    if (!(r >= 0.0 && r <= 1.0)) {
      throw std::invalid_argument(tag + " Input parameter [K_q_ratio] contains value outside the valid range");
    }
  }
  std::vector<double> K_leader(K_q_ratio.size()), K_follower(K_q_ratio.size());
  for (size_t i = 0; i < K_q_ratio.size(); ++i) {
    K_leader[i] = leader.K_q_nom[i] * K_q_ratio[i];
    K_follower[i] = follower.K_q_nom[i] * K_q_ratio[i];
  }
  qov_client::RethrowWithTag(tag, [&] {
    p.leader->SetJointImpedance(K_leader, Z_q);
    p.follower->SetJointImpedance(K_follower, Z_q);
  });
}

// The DoF comes from the pair's step, which was built from both robots' infos.
uint64_t JointTeleopLAN::DoF(unsigned int idx) const { return pimpl_->PairAt(idx, "DoF").step->dof(); }

std::pair<bool, bool> JointTeleopLAN::fault(unsigned int idx) const {
  const Impl::Pair& p = pimpl_->PairAt(idx, "fault");
  const bool leader = p.leader->fault();
  return {leader, p.follower->fault()};
}

bool JointTeleopLAN::any_fault() const {
  for (const auto& p : pimpl_->robot_pairs) {
    if (p->leader->fault() || p->follower->fault()) return true;
  }
  return false;
}

std::pair<std::array<bool, kIOPorts>, std::array<bool, kIOPorts>> JointTeleopLAN::digital_inputs(
    unsigned int idx) const {
  const Impl::Pair& p = pimpl_->PairAt(idx, "digital_inputs");
  const auto leader = p.leader->digital_inputs();
  return {leader, p.follower->digital_inputs()};
}

std::pair<std::shared_ptr<mox::Robot>, std::shared_ptr<mox::Robot>> JointTeleopLAN::instances(
    unsigned int idx) const {
  const Impl::Pair& p = pimpl_->PairAt(idx, "instances");
  return {p.leader, p.follower};
}

// One entry per pair, in pair order. A robot with no fault counts as cleared, and ClearFault is
// called only on faulted robots.
std::vector<std::pair<bool, bool>> JointTeleopLAN::ClearFault(unsigned int timeout_sec) {
  std::vector<std::pair<bool, bool>> cleared;
  for (const auto& p : pimpl_->robot_pairs) {
    const bool leader = !p->leader->fault() || p->leader->ClearFault(timeout_sec);
    const bool follower = !p->follower->fault() || p->follower->ClearFault(timeout_sec);
    cleared.emplace_back(leader, follower);
  }
  return cleared;
}

}  // namespace qov
}  // namespace tavrel
