/*
 * Does the computing of one transparent LAN pair. InitParams sets the virtual-body parameters and
 * each arm's reference length, and InitStates seats both bodies and targets on fresh samples; both
 * must run before Run. Each Run refreshes both robots, builds one driving wrench from repulsion,
 * feedback and axis locks, freezes a side near a limit, integrates the bodies, checks health and
 * streams the two commands. `addressed_` is set before each arm call, so an exception leaving Run
 * names the robot it was working on. The force and moment steps write `locked_ext_wrench_` and the
 * two damping members, which the later integration reads, so their order in Run matters.
 */
#include "teleop/transparent_lan_cycle.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace tavrel {
namespace qov_client {

namespace {

using qov::TeleopIssueCode;
using qov::TeleopIssueSide;
using Wrench = Eigen::Matrix<double, 6, 1>;

// LogThisCycle compares the cycle count against this value, so each warning below is logged at
// most once per 1000 cycles, on counts 0, 1000, 2000 and so on.
constexpr uint32_t kIssueLogEvery = 1000;  // cycles between two issue log lines
// Every joint of the reference posture is zero except A2, which takes this value.
constexpr double kReferenceA2 = -1.57;     // A2 of the stretched reference posture
// Linear damping starts at the base value, grows with the driving force up to the maximum, and is
// replaced by the fast-joint value while any joint moves too fast.
constexpr double kLinearDampingBase = 22.5, kLinearDampingMax = 67.5, kFastJointDamping = 90.0;
constexpr double kAngularDampingMax = 40.75;
const std::array<double, 6> kZero6{};
// Longest wait of Init for a state sample that is full and fresh.
constexpr auto kFreshSampleWait = std::chrono::seconds(2);

// A count of 0 also logs, so the first worked cycle reports at once.
bool LogThisCycle(uint32_t cycle_count) { return cycle_count % kIssueLogEvery == 0; }

}  // namespace

TransparentLanCycle::TransparentLanCycle(TeleopArm& leader, TeleopArm& follower,
                                         TeleopStatusRecorder& recorder, std::string leader_sn,
                                         std::string follower_sn)
    : leader_(leader),
      follower_(follower),
      recorder_(recorder),
      leader_sn_(std::move(leader_sn)),
      follower_sn_(std::move(follower_sn)) {}

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

void TransparentLanCycle::InitParams() {
  // Both calls reset the shared blend and damping values to the same numbers; only the mass,
  // inverse inertia, link frames and reference length are kept per side.
  InitVBModelParams(true);
  InitVBModelParams(false);
}

// The inverse inertia is that of an ellipsoid with the shared semi-axes and this side's mass of
// 0.1. The arm's model is then placed in the reference posture, and its links stay there until the
// first cycle refreshes the kinematics.
void TransparentLanCycle::InitVBModelParams(bool leader) {
  target_blend_ = 0.3;
  vb_angular_damping_ = 0.75;
  vb_linear_damping_ = 22.5;
  double& mass = leader ? local_vb_mass_ : remote_vb_mass_;
  mass = 0.1;
  (leader ? local_vb_ : remote_vb_).inv_inertia = EllipsoidInverseInertia(mass, vb_semi_axes_);

  TeleopArm& arm = leader ? leader_ : follower_;
  const mox::RobotInfo& info = arm.info();
  std::vector<double> q(info.DoF, 0.0);
  // Sized once to DoF here, so the kinematics refresh of the reference posture reuses this buffer
  // instead of allocating.
  zero_velocity_.assign(info.DoF, 0.0);
  // Index DoF_e + 1 is A2 when external axes come first; `at` throws std::out_of_range if the arm
  // has too few joints.
  q.at(info.DoF_e + 1) = kReferenceA2;
  LinkFrames& links = leader ? local_links_ : remote_links_;
  arm.UpdateKinematics(q, zero_velocity_, links);
  (leader ? local_ref_length_ : remote_ref_length_) = (links.position[5] - links.position[1]).norm();
}

// Polls every 5 ms until a sample has DoF link positions and the arm is operational. After
// kFreshSampleWait with no such sample it throws with the robot's serial number. An exception from
// UpdateStates, such as a non-finite wrench, leaves at once without a retry.
void TransparentLanCycle::ReadFreshStates(bool leader) {
  TeleopArm& arm = leader ? leader_ : follower_;
  mox::RobotStates& states = leader ? leader_states_ : follower_states_;
  // A pose from an empty or stale sample would drive the robot toward the
  // origin or a past pose. A link that is late for a moment gets a while to
  // deliver a fresh one.
  const auto until = std::chrono::steady_clock::now() + kFreshSampleWait;
  for (;;) {
    UpdateStates(arm, states, leader ? local_tcp_ : remote_tcp_, leader);
    if (states.link_position.size() == arm.info().DoF && arm.operational()) return;
    // The deadline is checked only after a failed read, so at least one read is made, and the last
    // one can fall just past the two seconds.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error(std::string("[tavrel::qov::TransparentCartesianTeleopLAN::Init] No fresh state sample from ") +
                           (leader ? "leader robot " + leader_sn_ : "follower robot " + follower_sn_));
}

void TransparentLanCycle::InitStates() {
  InitVBModelStates(true);
  InitVBModelStates(false);
}

// Body and target both start at the measured TCP pose, so the first cycle begins from where the
// robot stands.
void TransparentLanCycle::InitVBModelStates(bool leader) {
  ReadFreshStates(leader);
  const mox::RobotStates& states = leader ? leader_states_ : follower_states_;
  const TcpState& tcp = leader ? local_tcp_ : remote_tcp_;
  ResetBody(leader ? local_vb_ : remote_vb_, tcp.position, tcp.tcp_quat);
  TargetState& target = leader ? local_target_ : remote_target_;
  target.pose = states.tcp_pose;
  target.position = tcp.position;
  target.quat = tcp.tcp_quat;
  if (leader) {
    local_last_unlocked_pose_ = states.tcp_pose;
    // Publishing here lets SetRepulsiveForce convert a TCP-frame force before the first cycle
    // runs.
    PublishLeaderOrientation();
  } else {
    // Seeds the pose that a disengaged cycle streams, so the follower holds where Init found it.
    follower_last_streamed_pose_ = states.tcp_pose;
  }
}

// Publishes the quaternion scaled to unit length. For example, (2, 0, 0, 0) has norm 2 and is
// published as (1, 0, 0, 0). A norm below 0.5, such as an all-zero quaternion, or a non-finite
// norm publishes nothing, and the last published value stays.
void TransparentLanCycle::PublishLeaderOrientation() {
  const Eigen::Quaterniond& q = local_tcp_.tcp_quat;
  const double norm = q.norm();
  // An empty or broken sample must not become the frame of a setting.
  if (!std::isfinite(norm) || norm < 0.5) return;
  leader_orientation_.Publish({q.w() / norm, q.x() / norm, q.y() / norm, q.z() / norm});
}

bool TransparentLanCycle::LeaderTcpOrientation(Eigen::Quaterniond& orientation) const {
  std::array<double, 4> q{};
  // Read fails until the first publish, and so does this call.
  if (!leader_orientation_.Read(q)) return false;
  orientation = Eigen::Quaterniond(q[0], q[1], q[2], q[3]);
  return true;
}

void TransparentLanCycle::CaptureFollowerPose() {
  ReadFreshStates(false);
  remote_last_unlocked_pose_ = follower_states_.tcp_pose;
}

void TransparentLanCycle::ResetHealth() {
  any_fault_.store(false);
  not_operational_.store(false);
  mode_mismatch_.store(false);
  health_issue_side_.store(static_cast<std::uint8_t>(TeleopIssueSide::LEADER));
}

// ---------------------------------------------------------------------------
// State refresh
// ---------------------------------------------------------------------------

void TransparentLanCycle::UpdateStates(TeleopArm& arm, mox::RobotStates& states, TcpState& tcp,
                                       bool leader) {
  // States and the TCP position and orientations are written before the finiteness check, so a
  // throw leaves this cycle's values in `states` and `tcp`.
  arm.ReadStates(states);
  const auto& p = states.tcp_pose;
  tcp.position = Eigen::Vector3d(p[0], p[1], p[2]);
  tcp.tcp_quat = QuatOf(p);
  tcp.flange_quat = QuatOf(states.flange_pose);
  // A non-finite wrench would turn both bodies, and so both targets, into NaN.
  if (leader) {
    // The leader is checked on its raw world and TCP-frame wrenches, the follower only on its
    // world wrench; each side copies exactly the values it checked.
    if (!AllFinite(states.ext_wrench_in_world_raw) || !AllFinite(states.ext_wrench_in_tcp_raw)) {
      throw std::runtime_error("[tavrel::qov::TransparentCartesianTeleopLAN] Leader robot " + leader_sn_ +
                               " reported a non-finite external wrench");
    }
    for (int i = 0; i < 6; ++i) {
      local_ext_wrench_raw_[i] = states.ext_wrench_in_world_raw[i];
      local_ext_wrench_tcp_raw_[i] = states.ext_wrench_in_tcp_raw[i];
    }
  } else {
    if (!AllFinite(states.ext_wrench_in_world)) {
      throw std::runtime_error("[tavrel::qov::TransparentCartesianTeleopLAN] Follower robot " + follower_sn_ +
                               " reported a non-finite external wrench");
    }
    for (int i = 0; i < 6; ++i) remote_ext_wrench_[i] = states.ext_wrench_in_world[i];
  }
}

// Both robots are read before the fullness check, so one robot without a full sample does not stop
// the other's states from being refreshed. Link frames are updated only when both samples hold DoF
// positions and DoF velocities.
bool TransparentLanCycle::UpdateTeleopRobotStates() {
  addressed_ = TeleopIssueSide::LEADER;
  UpdateStates(leader_, leader_states_, local_tcp_, true);
  addressed_ = TeleopIssueSide::FOLLOWER;
  UpdateStates(follower_, follower_states_, remote_tcp_, false);
  const auto full = [](const mox::RobotStates& s, const mox::RobotInfo& info) {
    return s.link_position.size() == info.DoF && s.link_velocity.size() == info.DoF;
  };
  if (!full(leader_states_, leader_.info()) || !full(follower_states_, follower_.info())) return false;
  addressed_ = TeleopIssueSide::LEADER;
  leader_.UpdateKinematics(leader_states_.link_position, leader_states_.link_velocity, local_links_);
  addressed_ = TeleopIssueSide::FOLLOWER;
  follower_.UpdateKinematics(follower_states_.link_position, follower_states_.link_velocity, remote_links_);
  return true;
}

// ---------------------------------------------------------------------------
// Repulsive wrench, driving wrench and axis locks
// ---------------------------------------------------------------------------

Wrench TransparentLanCycle::ComputeLocalRepulsiveForce(bool limit_wrist, uint32_t cycle_count) {
  // The leader's data goes to the shared repulsion, and its issues are reported as LEADER.
  return RepulsiveForce(leader_states_, leader_.info(), local_links_, local_tcp_, local_ref_length_,
                        limit_wrist, true, cycle_count);
}

Wrench TransparentLanCycle::ComputeRemoteRepulsiveForce(bool limit_wrist, uint32_t cycle_count) {
  return RepulsiveForce(follower_states_, follower_.info(), remote_links_, remote_tcp_, remote_ref_length_,
                        limit_wrist, false, cycle_count);
}

// Force half: the elbow repulsion. Moment half: the A5, A6 and A7 wrist torques, each applied
// about its own joint axis. Each approach is reported to the recorder as not frozen. Warnings go
// to the log only on logging cycles.
Wrench TransparentLanCycle::RepulsiveForce(const mox::RobotStates& states, const mox::RobotInfo& info,
                                           const LinkFrames& links, const TcpState& tcp, double ref_length,
                                           bool limit_wrist, bool leader, uint32_t cycle_count) {
  const TeleopIssueSide side = leader ? TeleopIssueSide::LEADER : TeleopIssueSide::FOLLOWER;
  Wrench w = Wrench::Zero();

  const Eigen::Vector3d tcp_velocity(states.tcp_velocity[0], states.tcp_velocity[1], states.tcp_velocity[2]);
  const ElbowRepulsion elbow =
      ComputeElbowRepulsion(links.position[1], links.position[5], tcp.position, ref_length, tcp_velocity);
  if (elbow.near) {
    recorder_.Raise(TeleopIssueCode::SINGULARITY, side, 4, elbow.margin, kElbowMargin, false,
                    TeleopSingularityKind::ELBOW);
    if (LogThisCycle(cycle_count)) {
      spdlog::warn("[tavrel::qov::TransparentCartesianTeleopLAN] {} robot {} is near elbow singularity!",
                   leader ? "Leader" : "Follower", leader ? leader_sn_ : follower_sn_);
    }
  }
  w.head<3>() = elbow.force;

  // A5, A6 and A7 are read at DoF_e + 4, + 5 and + 6, which assumes at least seven arm joints
  // after the external axes.
  const std::size_t k5 = info.DoF_e + 4, k6 = info.DoF_e + 5, k7 = info.DoF_e + 6;
  const auto& q = states.link_position;
  const auto& up = info.joint_pos_upper;
  const auto& lo = info.joint_pos_lower;
  const double t5 = WristTorque(q[k5], up[k5], lo[k5]);
  // With the wrist limit on, a positive A6 takes the singularity torque and a negative A6 the
  // joint-limit torque. The report below uses kWristSingularStart rather than zero as its own
  // threshold.
  const double t6 = (limit_wrist && q[k6] > 0.0) ? WristSingularTorque(q[k6]) : WristTorque(q[k6], up[k6], lo[k6]);
  const double t7 = WristTorque(q[k7], up[k7], lo[k7]);
  // A6 turns about the y axis of link6 in this arm's frames.
  w.tail<3>() = t5 * links.rotation[4].col(2) + t6 * links.rotation[5].col(1) +
                t7 * tcp.flange_quat.toRotationMatrix().col(2);

  // Wrist reports: the threshold is the upper limit, also near the lower one.
  if (NearWristLimit(q[k5], up[k5], lo[k5])) {
    recorder_.Raise(TeleopIssueCode::JOINT_LIMIT, side, 5, q[k5], up[k5], false, TeleopSingularityKind::NONE);
  }
  // For A6 a singularity report takes the place of the joint-limit report, so at most one of the
  // two is raised per cycle.
  if (limit_wrist && q[k6] > kWristSingularStart) {
    recorder_.Raise(TeleopIssueCode::SINGULARITY, side, 6, q[k6], kWristSingularLimit, false,
                    TeleopSingularityKind::WRIST);
  } else if (NearWristLimit(q[k6], up[k6], lo[k6])) {
    recorder_.Raise(TeleopIssueCode::JOINT_LIMIT, side, 6, q[k6], up[k6], false, TeleopSingularityKind::NONE);
  }
  if (NearWristLimit(q[k7], up[k7], lo[k7])) {
    recorder_.Raise(TeleopIssueCode::JOINT_LIMIT, side, 7, q[k7], up[k7], false, TeleopSingularityKind::NONE);
  }
  return w;
}

// When engaged, the scaled follower force is added, and the commanded repulsion only while the
// driving force is within the deadband. Damping is 22.5 + 10·|g|, capped at 67.5 once that exceeds
// 45. For example, |g| = 2 N gives 42.5 and |g| = 5 N gives 67.5. The axis lock then filters the
// result in the leader's TCP frame.
Eigen::Vector3d TransparentLanCycle::UpdateExtForceWithAxisLocking(const Eigen::Vector3d& f,
                                                                   const LanCycleSettings& s) {
  const Eigen::Matrix3d R = local_tcp_.tcp_quat.toRotationMatrix();
  Eigen::Vector3d g = f;
  if (s.engaged) {
    g = f + s.feedback_scale * remote_ext_wrench_.head<3>();
    if (f.norm() <= kBodyForceDeadband) g += s.repulsive_force;
  }
  const double gn = g.norm();
  vb_linear_damping_ = 10.0 * gn > 45.0 ? kLinearDampingMax : kLinearDampingBase + 10.0 * gn;
  // The follower is checked only when the leader passes.
  if (IsLocalJntVelLarge() || IsRemoteJntVelLarge()) vb_linear_damping_ = kFastJointDamping;
  return ApplyAxisLock(s.axis_lock.coord, s.axis_lock.lock_trans_axis, R, g, local_ext_wrench_raw_.head<3>(),
                       local_ext_wrench_tcp_raw_.head<3>());
}

// Sets the angular damping from the size of the wrench and caps it at 40.75. Disengaged, m = 2 and
// f = 4 give 2.5·6 + 0.75 = 15.75, and the cap is reached once the norms sum to 16. Engaged, the
// sum is |f| + 0.1 times the follower force norm + the norm of the fed-back moment.
Eigen::Vector3d TransparentLanCycle::UpdateExtMomentWithAxisLocking(const Eigen::Vector3d& m,
                                                                    const Eigen::Vector3d& f,
                                                                    const LanCycleSettings& s) {
  Eigen::Vector3d n = m;
  double a = 0.0;
  if (s.engaged) {
    // The commanded repulsion has no moment half, so nothing is added below 0.5.
    n = m + s.feedback_scale * remote_ext_wrench_.tail<3>();
    a = 2.5 * (f.norm() + 0.1 * remote_ext_wrench_.head<3>().norm() + n.norm()) + 0.75;
  } else {
    a = 2.5 * (m.norm() + f.norm()) + 0.75;
  }
  vb_angular_damping_ = a > kAngularDampingMax ? kAngularDampingMax : a;
  const Eigen::Matrix3d R = local_tcp_.tcp_quat.toRotationMatrix();
  return ApplyAxisLock(s.axis_lock.coord, s.axis_lock.lock_ori_axis, R, n, local_ext_wrench_raw_.tail<3>(),
                       local_ext_wrench_tcp_raw_.tail<3>());
}

// ---------------------------------------------------------------------------
// Joint limits, folded posture, joint velocity
// ---------------------------------------------------------------------------

void TransparentLanCycle::LockLocal() {
  // Zeroing `locked_ext_wrench_` leaves the bodies without drive for the rest of this cycle. The
  // body goes back to the last pose that was seen unlocked.
  recorder_.MarkMotionLocked();
  local_not_locked_ = false;
  locked_ext_wrench_.setZero();
  ResetBody(local_vb_, local_last_unlocked_pose_);
}

void TransparentLanCycle::LockRemote() {
  recorder_.MarkMotionLocked();
  remote_not_locked_ = false;
  locked_ext_wrench_.setZero();
  ResetBody(remote_vb_, remote_last_unlocked_pose_);
}

void TransparentLanCycle::LocalJntLimitAvoidance(uint32_t cycle_count) { JntLimitAvoidance(true, cycle_count); }

void TransparentLanCycle::RemoteJntLimitAvoidance(uint32_t cycle_count) { JntLimitAvoidance(false, cycle_count); }

// Checks every arm joint against both limits within kJointLimitZone. JointLimitFreeze decides from
// the geometry and the wrench whether to freeze, and the report records whether the side ends up
// frozen. A joint whose range is narrower than two zones can raise both reports in one cycle.
void TransparentLanCycle::JntLimitAvoidance(bool leader, uint32_t cycle_count) {
  const TeleopIssueSide side = leader ? TeleopIssueSide::LEADER : TeleopIssueSide::FOLLOWER;
  const mox::RobotStates& states = leader ? leader_states_ : follower_states_;
  const mox::RobotInfo& info = (leader ? leader_ : follower_).info();
  const LinkFrames& links = leader ? local_links_ : remote_links_;
  const TcpState& tcp = leader ? local_tcp_ : remote_tcp_;
  const std::string& sn = leader ? leader_sn_ : follower_sn_;
  const char* robot = leader ? "leader" : "follower";
  const Eigen::Vector3d F = locked_ext_wrench_.head<3>();  // read once: later freezes zero the member
  const FreezeGeometry g{tcp.position, links.position[1], links.position[2], links.position[3],
                         links.position[5]};
  // A leader freeze leaves the follower unlocked.
  const auto freeze = [&] {
    if (!leader) LockRemote();
    LockLocal();  // a follower near a limit holds the leader too
  };
  // Also true when an earlier joint in this same loop froze the side.
  const auto frozen = [&] { return leader ? !local_not_locked_ : !remote_not_locked_; };
  const bool log = LogThisCycle(cycle_count);

  const auto& q = states.link_position;
  for (std::size_t i = info.DoF_e; i < info.DoF; ++i) {
    const double u = info.joint_pos_upper[i], l = info.joint_pos_lower[i];
    const int joint = static_cast<int>(i) + 1;
    if (std::fabs(q[i] - u) < kJointLimitZone) {
      if (JointLimitFreeze(i, true, g, F)) freeze();
      recorder_.Raise(TeleopIssueCode::JOINT_LIMIT, side, joint, q[i], u, frozen(), TeleopSingularityKind::NONE);
      if (log) {
        spdlog::warn("[tavrel::qov::TransparentCartesianTeleopLAN] Joint [A{}] of {} robot {} is near joint upper limit!",
                     joint, robot, sn);
      }
    }
    if (std::fabs(q[i] - l) < kJointLimitZone) {
      if (JointLimitFreeze(i, false, g, F)) freeze();
      recorder_.Raise(TeleopIssueCode::JOINT_LIMIT, side, joint, q[i], l, frozen(), TeleopSingularityKind::NONE);
      if (log) {
        spdlog::warn("[tavrel::qov::TransparentCartesianTeleopLAN] Joint [A{}] of {} robot {} is near joint lower limit!",
                     joint, robot, sn);
      }
    }
  }

  // A2 and A3 classify the folded posture, which is reported on A3 against kFoldedA3Bound.
  const double a3 = q[info.DoF_e + 2];
  const FoldedPosture folded = ClassifyFoldedPosture(q[info.DoF_e + 1], a3);
  if (folded != FoldedPosture::kNone) {
    if (FoldedPostureFreeze(folded, F, links.rotation[2].col(1))) freeze();
    recorder_.Raise(TeleopIssueCode::SINGULARITY, side, 3, a3, kFoldedA3Bound, frozen(),
                    TeleopSingularityKind::A2_A3);
    if (log) {
      spdlog::warn("[tavrel::qov::TransparentCartesianTeleopLAN] {} robot {} is near '-|' singular pose!",
                   leader ? "leader" : "Follower", sn);
    }
  }
}

bool TransparentLanCycle::IsLocalJntVelLarge() { return JntVelLarge(true); }

bool TransparentLanCycle::IsRemoteJntVelLarge() { return JntVelLarge(false); }

// FirstFastJoint returns the index of the first joint that is too fast, or a negative value if
// none is, and writes the threshold it used. The report carries the absolute velocity and the
// joint number as index + 1.
bool TransparentLanCycle::JntVelLarge(bool leader) {
  const mox::RobotStates& states = leader ? leader_states_ : follower_states_;
  const mox::RobotInfo& info = (leader ? leader_ : follower_).info();
  double threshold = 0.0;
  const int i = FirstFastJoint(states.link_velocity, info.joint_vel_max, info.DoF, info.DoF_e, threshold);
  if (i < 0) return false;
  recorder_.Raise(TeleopIssueCode::HIGH_JOINT_VELOCITY,
                  leader ? TeleopIssueSide::LEADER : TeleopIssueSide::FOLLOWER, i + 1,
                  std::fabs(states.link_velocity[static_cast<std::size_t>(i)]), threshold, false,
                  TeleopSingularityKind::NONE);
  return true;
}

// ---------------------------------------------------------------------------
// Health and the cycle
// ---------------------------------------------------------------------------

RobotHealthFlags TransparentLanCycle::UpdateRobotHealthFlags() {
  // Each robot query is preceded by `addressed_`, so a query that throws blames the right robot.
  // The follower is blamed only if it has a problem and the leader is operational and not faulted.
  // For example, with both faulted the blame goes to the LEADER. The leader's mode plays no part
  // in choosing the side.
  RobotHealthFlags h;
  addressed_ = TeleopIssueSide::LEADER;
  h.leader_operational = leader_.operational();
  addressed_ = TeleopIssueSide::FOLLOWER;
  h.follower_operational = follower_.operational();
  addressed_ = TeleopIssueSide::LEADER;
  h.leader_mode_ok = leader_.mode() == mox::Mode::RT_CARTESIAN_MOTION_FORCE;
  addressed_ = TeleopIssueSide::FOLLOWER;
  h.follower_mode_ok = follower_.mode() == mox::Mode::RT_CARTESIAN_MOTION_FORCE;
  addressed_ = TeleopIssueSide::LEADER;
  const bool leader_fault = leader_.fault();
  addressed_ = TeleopIssueSide::FOLLOWER;
  const bool follower_fault = follower_.fault();

  // A fault is only published here; Run's failure outcome comes from the operational and mode
  // flags.
  any_fault_.exchange(leader_fault || follower_fault);
  not_operational_.exchange(!(h.leader_operational && h.follower_operational));
  mode_mismatch_.exchange(!(h.leader_mode_ok && h.follower_mode_ok));
  TeleopIssueSide side = TeleopIssueSide::LEADER;
  if (!(h.follower_operational && h.follower_mode_ok && !follower_fault)) {
    side = (!leader_fault && h.leader_operational) ? TeleopIssueSide::FOLLOWER : TeleopIssueSide::LEADER;
  }
  health_issue_side_.exchange(static_cast<std::uint8_t>(side));
  return h;
}

// The lock flags are raised again at each cycle, and the avoidance steps may lower them. The
// leader's body is integrated before the health check, so on kHealthFailure its target has moved
// even though nothing was streamed.
LanCycleOutcome TransparentLanCycle::Run(const LanCycleSettings& s, uint32_t cycle_count) {
  recorder_.BeginKinematicCycle();
  // kNoSample returns before the orientation is published and before any command is sent.
  if (!UpdateTeleopRobotStates()) {
    recorder_.EndKinematicCycle();
    return LanCycleOutcome::kNoSample;
  }
  PublishLeaderOrientation();
  local_not_locked_ = true;
  remote_not_locked_ = true;
  const bool engaged = s.engaged;

  addressed_ = TeleopIssueSide::FOLLOWER;
  // The follower's repulsion joins the sum only while engaged; otherwise its half is zero.
  const Wrench R = engaged ? ComputeRemoteRepulsiveForce(s.limit_wrist_remote, cycle_count) : Wrench::Zero();
  addressed_ = TeleopIssueSide::LEADER;
  const Wrench L = ComputeLocalRepulsiveForce(s.limit_wrist_local, cycle_count);

  // The moment step below reads this force, so the force step must run first.
  const Eigen::Vector3d f = ClampNorm(L.head<3>() + R.head<3>(), kMaxDrivingForce);
  locked_ext_wrench_.head<3>() = UpdateExtForceWithAxisLocking(f, s);
  const Eigen::Vector3d m = ClampNorm(L.tail<3>() + R.tail<3>(), kMaxDrivingMoment);
  locked_ext_wrench_.tail<3>() = UpdateExtMomentWithAxisLocking(m, f, s);

  // Avoidance runs after the wrench is built, so that a freeze can zero it. The follower is
  // checked only while engaged.
  LocalJntLimitAvoidance(cycle_count);
  if (engaged) RemoteJntLimitAvoidance(cycle_count);
  recorder_.EndKinematicCycle();

  // While a side stays frozen its last unlocked pose is left as it was, so each further freeze
  // resets the body to the same pose.
  if (local_not_locked_) local_last_unlocked_pose_ = leader_states_.tcp_pose;
  if (remote_not_locked_) remote_last_unlocked_pose_ = follower_states_.tcp_pose;

  // Zero here if either side froze in this cycle, because each lock clears `locked_ext_wrench_`.
  const Eigen::Vector3d force = locked_ext_wrench_.head<3>();
  const Eigen::Vector3d moment = locked_ext_wrench_.tail<3>();
  ComputeTargetPose(local_vb_, local_target_, local_tcp_, force, moment, local_vb_mass_, vb_linear_damping_,
                    vb_angular_damping_, target_blend_);

  const RobotHealthFlags h = UpdateRobotHealthFlags();
  const char* const kNotOperational =
      "[tavrel::qov::TransparentCartesianTeleopLAN] One or more robots is not operational.";
  const char* const kModeMismatch = "[tavrel::qov::TransparentCartesianTeleopLAN] Control mode mismatch.";
  const auto fail = [&](TeleopIssueCode code, TeleopIssueSide side, const char* text) {
    recorder_.RaiseSticky(code, side, 0, 0.0, 0.0);
    addressed_ = side;
    health_failure_text_ = text;
    return LanCycleOutcome::kHealthFailure;
  };
  // The first failing check decides the code, the side and the text, in the order leader
  // operational, follower operational, leader mode, follower mode.
  if (!h.leader_operational) return fail(TeleopIssueCode::ROBOT_NOT_OPERATIONAL, TeleopIssueSide::LEADER, kNotOperational);
  if (!h.follower_operational) return fail(TeleopIssueCode::ROBOT_NOT_OPERATIONAL, TeleopIssueSide::FOLLOWER, kNotOperational);
  if (!h.leader_mode_ok) return fail(TeleopIssueCode::CONTROL_MODE_MISMATCH, TeleopIssueSide::LEADER, kModeMismatch);
  if (!h.follower_mode_ok) return fail(TeleopIssueCode::CONTROL_MODE_MISMATCH, TeleopIssueSide::FOLLOWER, kModeMismatch);

  addressed_ = TeleopIssueSide::FOLLOWER;
  if (engaged) {
    // The follower's body is driven by the same wrench and damping as the leader's.
    ComputeTargetPose(remote_vb_, remote_target_, remote_tcp_, force, moment, remote_vb_mass_, vb_linear_damping_,
                      vb_angular_damping_, target_blend_);
    // Kept so that, once disengaged, the follower holds the last target it was sent.
    follower_last_streamed_pose_ = remote_target_.pose;
    follower_.StreamCartesianMotionForce(remote_target_.pose, kZero6, remote_target_.velocity, kZero6);
  } else {
    // The follower holds; its body waits on its measured TCP, so engaging
    // starts it from where the follower is.
    ResetBody(remote_vb_, remote_tcp_.position, remote_tcp_.tcp_quat);
    // Zero velocity with the remembered pose keeps the follower still while disengaged.
    follower_.StreamCartesianMotionForce(follower_last_streamed_pose_, kZero6, kZero6, kZero6);
  }
  addressed_ = TeleopIssueSide::LEADER;
  leader_.StreamCartesianMotionForce(local_target_.pose, kZero6, local_target_.velocity, kZero6);
  return LanCycleOutcome::kStreamed;
}

}  // namespace qov_client
}  // namespace tavrel
