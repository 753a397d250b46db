/*
 * Runs one WAN side's cycle over one arm: it reads a sample into a record that is kept between
 * cycles, derives the TCP pose and the raw wrenches, then builds the link frames. From those it
 * computes a repulsive wrench, the driving force with any axis locks, the damping, the joint-limit
 * locks, and finally the target pose that is streamed to the arm. Later steps read what earlier
 * ones left in local_states_, tcp_, links_ and locked_force_, so UpdateLocalStates must precede
 * UpdateLocalFK, which must precede the repulsion. KeepHoldPose must follow
 * LocalJntLimitAvoidance, because only cycles without a lock move the hold pose.
 */
#include "teleop_wan/wan_cycle.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tavrel {
namespace qov_client {

namespace {

using qov::TeleopIssueCode;

// Serves as the zero wrench and zero acceleration of every streamed command, and as the target
// velocity set at Init.
const std::array<double, 6> kZero6{};

}  // namespace

WanCycle::WanCycle(TeleopArm& arm, TeleopStatusRecorder& recorder, bool leader, std::string local_sn)
    : arm_(arm), recorder_(recorder), leader_(leader), local_sn_(std::move(local_sn)) {}

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

void WanCycle::InitVBModelParams() {
  // Starts both damping values from their bases; UpdateDamping replaces them in each cycle.
  vb_trans_damping_ = kTransDamping;
  vb_rot_damping_ = kRotDamping;
  // The box's inverse inertia, 1 / (0.2 m (b^2 + c^2)) per axis: the same
  // arithmetic as the shared body's.
  vb_.inv_inertia = EllipsoidInverseInertia(kBodyMass, Eigen::Vector3d::Constant(kBodyBox));

  const mox::RobotInfo& info = arm_.info();
  // Sizes zero_velocity_ to DoF here, so UpdateLocalFK can reuse it without allocating.
  std::vector<double> q(info.DoF, 0.0);
  zero_velocity_.assign(info.DoF, 0.0);
  // Every joint is at zero except the arm's second joint (A2), which is set to kReferenceA2; this
  // gives the stretched reference posture.
  q.at(info.DoF_e + 1) = kReferenceA2;
  arm_.UpdateKinematics(q, zero_velocity_, links_);
  // Takes the span between link positions 1 and 5 in that posture as the largest span, which the
  // elbow repulsion is measured against; links_ keeps this posture until the first UpdateLocalFK.
  max_elbow_span_ = (links_.position[5] - links_.position[1]).norm();
}

void WanCycle::InitVBModelStates() {
  const bool full = UpdateLocalStates();
  // An arm that is not operational is rejected just like a missing sample.
  if (!full || !arm_.operational()) {
    throw std::runtime_error("[tavrel::qov::TransparentCartesianTeleopWAN::Init] No fresh state sample from robot " +
                             local_sn_);
  }
  // Body, target, hold pose and last command all start on the same measured pose, so neither the
  // first target nor the first hold command can move the arm.
  ResetBody(vb_, tcp_.position, tcp_.tcp_quat);
  target_.position = tcp_.position;
  target_.quat = tcp_.tcp_quat;
  target_.pose = local_states_.tcp_pose;
  target_.velocity = kZero6;
  last_cmd_pose_ = local_states_.tcp_pose;
  hold_pose_ = local_states_.tcp_pose;
  locked_force_.setZero();
  locked_moment_.setZero();
}

void WanCycle::ResetHealth() {
  // exchange is used here as a plain atomic store; the old value is discarded.
  robot_fault_.exchange(false);
  robot_not_operational_.exchange(false);
  control_mode_mismatch_.exchange(false);
}

// ---------------------------------------------------------------------------
// Measured quantities
// ---------------------------------------------------------------------------

bool WanCycle::UpdateLocalStates() {
  arm_.ReadStates(local_states_);
  const mox::RobotInfo& info = arm_.info();
  // Vectors of the wrong size mean no full sample has arrived yet; returning here leaves tcp_ and
  // the wrenches at their previous values.
  if (local_states_.link_position.size() != info.DoF || local_states_.link_velocity.size() != info.DoF) {
    return false;
  }
  // A non-finite wrench would turn the body, the target and the record sent
  // to the peer into NaN.
  if (!AllFinite(local_states_.ext_wrench_in_world_raw) || !AllFinite(local_states_.ext_wrench_in_tcp_raw)) {
    throw std::runtime_error("[tavrel::qov::TransparentCartesianTeleopWAN] Local robot " + local_sn_ +
                             " reported a non-finite external wrench");
  }
  const auto& p = local_states_.tcp_pose;
  tcp_.position = Eigen::Vector3d(p[0], p[1], p[2]);
  tcp_.tcp_quat = QuatOf(p);
  tcp_.flange_quat = QuatOf(local_states_.flange_pose);
  for (int i = 0; i < 6; ++i) {
    ext_wrench_world_[i] = local_states_.ext_wrench_in_world_raw[static_cast<std::size_t>(i)];
    ext_wrench_tcp_[i] = local_states_.ext_wrench_in_tcp_raw[static_cast<std::size_t>(i)];
  }
  return true;
}

void WanCycle::UpdateLocalFK() {
  // The model is fed zero velocities: only the link frames are used.
  arm_.UpdateKinematics(local_states_.link_position, zero_velocity_, links_);
}

// ---------------------------------------------------------------------------
// Repulsive wrench
// ---------------------------------------------------------------------------

void WanCycle::ReportWristLimit(int joint, double q, double upper, double lower) {
  // The upper limit is tested first, so a joint within kWristZone of both limits is reported
  // against its upper one only.
  if (std::fabs(q - upper) < kWristZone) {
    recorder_.Raise(TeleopIssueCode::JOINT_LIMIT, side(), joint, q, upper, false, TeleopSingularityKind::NONE);
  } else if (std::fabs(q - lower) < kWristZone) {
    recorder_.Raise(TeleopIssueCode::JOINT_LIMIT, side(), joint, q, lower, false, TeleopSingularityKind::NONE);
  }
}

Wrench6 WanCycle::ComputeLocalRepulsiveForce(bool limit_wrist, bool log_cycle) {
  Wrench6 w = Wrench6::Zero();
  const Eigen::Vector3d tcp_velocity(local_states_.tcp_velocity[0], local_states_.tcp_velocity[1],
                                     local_states_.tcp_velocity[2]);
  const ElbowRepulsion elbow =
      ComputeElbowRepulsion(links_.position[1], links_.position[5], tcp_.position, max_elbow_span_, tcp_velocity);
  if (elbow.near) {
    recorder_.Raise(TeleopIssueCode::SINGULARITY, side(), 4, elbow.margin, kElbowMargin, false,
                    TeleopSingularityKind::ELBOW);
    if (log_cycle) {
      spdlog::warn("[tavrel::qov::TransparentCartesianTeleopWAN] Local robot {} is near elbow singularity!",
                   local_sn_);
    }
  }
  // The elbow term fills only the force half of the wrench; the moment half comes from the wrist.
  w.head<3>() = elbow.force;

  const mox::RobotInfo& info = arm_.info();
  // These are the fifth, sixth and seventh arm joints, counted from the first arm joint at DoF_e.
  const std::size_t k5 = info.DoF_e + 4, k6 = info.DoF_e + 5, k7 = info.DoF_e + 6;
  const auto& q = local_states_.link_position;
  const auto& up = info.joint_pos_upper;
  const auto& lo = info.joint_pos_lower;
  const double t5 = WristTorque(q[k5], up[k5], lo[k5]);
  // With limit_wrist set and A6 positive, the singular-wrist torque takes the place of A6's limit
  // torque.
  const double t6 = (limit_wrist && q[k6] > 0.0) ? WristSingularTorque(q[k6]) : WristTorque(q[k6], up[k6], lo[k6]);
  const double t7 = WristTorque(q[k7], up[k7], lo[k7]);
  // A5 and A6 turn about the z axes of link5 and link6, A7 about the flange's.
  w.tail<3>() = t5 * links_.rotation[4].col(2) + t6 * links_.rotation[5].col(2) +
                t7 * tcp_.flange_quat.toRotationMatrix().col(2);

  ReportWristLimit(5, q[k5], up[k5], lo[k5]);
  // The report uses kWristSingularStart rather than zero, so for A6 between zero and that value
  // the torque is the singular one while the report falls back to the limit check.
  if (limit_wrist && q[k6] > kWristSingularStart) {
    recorder_.Raise(TeleopIssueCode::SINGULARITY, side(), 6, q[k6], kWristSingularLimit, false,
                    TeleopSingularityKind::WRIST);
  } else {
    ReportWristLimit(6, q[k6], up[k6], lo[k6]);
  }
  ReportWristLimit(7, q[k7], up[k7], lo[k7]);
  return w;
}

// ---------------------------------------------------------------------------
// Driving wrench and axis locks
// ---------------------------------------------------------------------------

Eigen::Vector3d WanCycle::Compose(const qov::AxisLock& lock, const std::array<bool, 3>& axes,
                                  const Eigen::Vector3d& g, const Eigen::Vector3d& world,
                                  const Eigen::Vector3d& tcp) const {
  // The follower adds the world-frame measured part and ignores lock and tcp.
  if (!leader_) return g + world;
  // The leader removes its locked axes in the lock's coordinate frame; the TCP rotation is passed
  // for the TCP frame.
  return ApplyAxisLock(lock.coord, axes, tcp_.tcp_quat.toRotationMatrix(), g, world, tcp);
}

Eigen::Vector3d WanCycle::UpdateExtForceWithAxisLocking(const qov::AxisLock& lock, const Eigen::Vector3d& repulsive,
                                                        const Eigen::Vector3d& remote) const {
  // The peer's force and the repulsive force are added before composing, so locks act on their
  // sum.
  return Compose(lock, lock.lock_trans_axis, remote + repulsive, ext_wrench_world_.head<3>(),
                 ext_wrench_tcp_.head<3>());
}

Eigen::Vector3d WanCycle::UpdateExtMomentWithAxisLocking(const qov::AxisLock& lock, const Eigen::Vector3d& repulsive,
                                                         const Eigen::Vector3d& remote) const {
  return Compose(lock, lock.lock_ori_axis, remote + repulsive, ext_wrench_world_.tail<3>(),
                 ext_wrench_tcp_.tail<3>());
}

void WanCycle::UpdateDamping(const Wrench6& reference, const Eigen::Vector3d& repulsive_force) {
  const double wf = reference.head<3>().norm();
  const double wm = reference.tail<3>().norm();
  // Example: wf = 2 N gives 20 + 22.5 = 42.5 N*s/m, while wf = 5 N gives 50 > 45 and so
  // kTransDampingMax. At wf = 4.5 N the two branches meet at 67.5.
  vb_trans_damping_ = 10.0 * wf > 45.0 ? kTransDampingMax : 10.0 * wf + kTransDamping;
  // Example: a repulsive force of 0, wm = 1 and wf = 2 give 2.5 * 1.2 + 1 = 4.0 N*m*s/rad, capped
  // at 41.
  vb_rot_damping_ = std::min(2.5 * (repulsive_force.norm() + wm + 0.1 * wf) + kRotDamping, kRotDampingMax);
  // This call also raises a HIGH_JOINT_VELOCITY report whenever it returns true.
  if (IsLocalJntVelLarge()) vb_trans_damping_ = kTransDampingFast;
}

// ---------------------------------------------------------------------------
// Joint velocity, joint limits, folded posture
// ---------------------------------------------------------------------------

bool WanCycle::IsLocalJntVelLarge() {
  const mox::RobotInfo& info = arm_.info();
  double threshold = 0.0;
  // A negative value means no joint is over its threshold; otherwise threshold is filled for that
  // joint and i + 1 is the number reported.
  const int i = FirstFastJoint(local_states_.link_velocity, info.joint_vel_max, info.DoF, info.DoF_e, threshold);
  if (i < 0) return false;
  recorder_.Raise(TeleopIssueCode::HIGH_JOINT_VELOCITY, side(), i + 1,
                  std::fabs(local_states_.link_velocity[static_cast<std::size_t>(i)]), threshold, false,
                  TeleopSingularityKind::NONE);
  return true;
}

void WanCycle::LockLocal() {
  recorder_.MarkMotionLocked();
  motion_free_ = false;
  // hold_pose_ is the TCP pose of the last cycle that had no lock, so the body is pulled back
  // there.
  ResetBody(vb_, hold_pose_);
  // The locked wrench is zeroed, so ComputeLocalTargetPose integrates the body without a driving
  // force.
  locked_force_.setZero();
  locked_moment_.setZero();
}

void WanCycle::LocalJntLimitAvoidance(bool log_cycle) {
  const mox::RobotInfo& info = arm_.info();
  const auto& q = local_states_.link_position;
  // Read once: a lock zeroes the member, and a lock already taken stays.
  const Eigen::Vector3d f = locked_force_;
  const FreezeGeometry g{tcp_.position, links_.position[1], links_.position[2], links_.position[3],
                         links_.position[5]};
  for (std::size_t j = info.DoF_e; j < info.DoF; ++j) {
    const double upper = info.joint_pos_upper[j], lower = info.joint_pos_lower[j];
    const int n = static_cast<int>(j) + 1;
    // The direction tests belong to the arm's first four joints.
    const std::size_t arm_joint = j - info.DoF_e;
    // Upper and lower limits are tested separately, not with else, so a joint within
    // kJointLimitZone of both is handled twice.
    if (std::fabs(q[j] - upper) < kJointLimitZone) {
      if (JointLimitFreeze(arm_joint, true, g, f)) LockLocal();
      // The locked flag is true if any lock was taken since BeginCycle, including one for an
      // earlier joint.
      recorder_.Raise(TeleopIssueCode::JOINT_LIMIT, side(), n, q[j], upper, !motion_free_,
                      TeleopSingularityKind::NONE);
      if (log_cycle) {
        spdlog::warn("[tavrel::qov::TransparentCartesianTeleopWAN] Joint [A{}] of local robot {} is near joint "
                     "upper limit!",
                     n, local_sn_);
      }
    }
    if (std::fabs(q[j] - lower) < kJointLimitZone) {
      if (JointLimitFreeze(arm_joint, false, g, f)) LockLocal();
      recorder_.Raise(TeleopIssueCode::JOINT_LIMIT, side(), n, q[j], lower, !motion_free_,
                      TeleopSingularityKind::NONE);
      if (log_cycle) {
        spdlog::warn("[tavrel::qov::TransparentCartesianTeleopWAN] Joint [A{}] of local robot {} is near joint "
                     "lower limit!",
                     n, local_sn_);
      }
    }
  }

  const double a3 = q[info.DoF_e + 2];
  // The folded posture is classified from the arm's A2 and A3.
  const FoldedPosture folded = ClassifyFoldedPosture(q[info.DoF_e + 1], a3);
  if (folded != FoldedPosture::kNone) {
    if (FoldedPostureFreeze(folded, f, links_.rotation[2].col(1))) LockLocal();
    // The bound's sign follows the direction of the fold.
    const double threshold = folded == FoldedPosture::kPositive ? kFoldedA3Bound : -kFoldedA3Bound;
    recorder_.Raise(TeleopIssueCode::SINGULARITY, side(), 3, a3, threshold, !motion_free_,
                    TeleopSingularityKind::A2_A3);
    if (log_cycle) {
      spdlog::warn("[tavrel::qov::TransparentCartesianTeleopWAN] Local robot {} is near '-|' singular pose!",
                   local_sn_);
    }
  }
}

void WanCycle::KeepHoldPose() {
  // After a lock in this cycle the hold pose stays at its earlier value.
  if (motion_free_) hold_pose_ = local_states_.tcp_pose;
}

// ---------------------------------------------------------------------------
// Target, health, commands
// ---------------------------------------------------------------------------

void WanCycle::ComputeLocalTargetPose() {
  // The body is advanced under the locked wrench with this side's mass and the current damping;
  // the body is weighted kTargetBlend in the target.
  ComputeTargetPose(vb_, target_, tcp_, locked_force_, locked_moment_, kBodyMass, vb_trans_damping_,
                    vb_rot_damping_, kTargetBlend);
}

void WanCycle::ReanchorBody() { ResetBody(vb_, tcp_.position, tcp_.tcp_quat); }

std::pair<bool, bool> WanCycle::UpdateRobotHealthFlags() {
  const bool operational = arm_.operational();
  const bool in_mode = arm_.mode() == mox::Mode::RT_CARTESIAN_MOTION_FORCE;
  // A fault is read only when the arm is not operational; an operational arm always clears the
  // flag.
  robot_fault_.exchange(operational ? false : arm_.fault());
  robot_not_operational_.exchange(!operational);
  control_mode_mismatch_.exchange(!in_mode);
  return {operational, in_mode};
}

void WanCycle::StreamTarget() {
  arm_.StreamCartesianMotionForce(target_.pose, kZero6, target_.velocity, kZero6);
  // Keeping the pose just sent lets StreamHold repeat it exactly.
  last_cmd_pose_ = target_.pose;
}

// Repeats the last commanded pose with zero velocity, so the arm is held still instead of jumping
// to a new target.
void WanCycle::StreamHold() { arm_.StreamCartesianMotionForce(last_cmd_pose_, kZero6, kZero6, kZero6); }

}  // namespace qov_client
}  // namespace tavrel
