/*
 * Turns one state sample of each robot into a joint command per robot for one cycle of a
 * leader/follower pair. The constructor checks the limit tables and sizes both commands once.
 * SetHeldTargets seeds the positions held before the first activation. Run rewrites both commands
 * in place each cycle. was_activated_ is the only state carried between cycles; the first
 * non-activated cycle after coupling uses it to capture the measured positions.
 */
#include "teleop/joint_teleop_step.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tavrel {
namespace qov_client {

namespace {

// Joints from 64 on get no bit, so a report cannot name them, though they still trip the guard.
uint64_t Bit(size_t j) { return j < 64 ? uint64_t{1} << j : 0; }

bool HasJoints(const mox::RobotStates& s, size_t n) {
  return s.link_position.size() >= n && s.link_velocity.size() >= n && s.torque_ext.size() >= n;
}

void Resize(JointCommand& c, size_t n) {
  c.position.assign(n, 0.0);
  c.velocity.assign(n, 0.0);
  c.acceleration.assign(n, 0.0);
}

}  // namespace

// The joint count comes from the leader alone; only the limit tables are checked here, and the
// state vectors are checked in each Run.
JointTeleopStep::JointTeleopStep(const mox::RobotInfo& leader_info, const mox::RobotInfo& follower_info)
    : n_(leader_info.DoF), leader_info_(leader_info), follower_info_(follower_info) {
  // Tables shorter than the joint count would be read past their end.
  for (const mox::RobotInfo* info : {&leader_info_, &follower_info_}) {
    if (info->joint_pos_lower.size() < n_ || info->joint_pos_upper.size() < n_ ||
        info->joint_vel_max.size() < n_) {
      throw std::invalid_argument("[tavrel::qov::JointTeleopLAN] Robot information of [" + info->serial_number +
                                  "] does not hold one limit per joint");
    }
  }
  Resize(leader_, n_);
  Resize(follower_, n_);
}

void JointTeleopStep::SetHeldTargets(const std::vector<double>& leader, const std::vector<double>& follower) {
  if (leader.size() < n_ || follower.size() < n_) {
    throw std::invalid_argument("[tavrel::qov::JointTeleopLAN] Held targets need one position per joint");
  }
  std::copy_n(leader.begin(), n_, leader_.position.begin());
  std::copy_n(follower.begin(), n_, follower_.position.begin());
}

JointStepReport JointTeleopStep::Run(const mox::RobotStates& leader, const mox::RobotStates& follower,
                                     bool activated, const JointTeleopSettings& settings) {
  JointStepReport report;
  // A short sample returns before was_activated_ is written, so the commands and the activation
  // memory stay as they were.
  if (!HasJoints(leader, n_) || !HasJoints(follower, n_)) {
    report.streamable = false;
    return report;
  }
  // Feed-forward starts at zero each cycle, so a held or soft-limited joint, and any unshaped
  // joint, is commanded at rest.
  std::fill(leader_.velocity.begin(), leader_.velocity.end(), 0.0);
  std::fill(follower_.velocity.begin(), follower_.velocity.end(), 0.0);
  std::fill(leader_.acceleration.begin(), leader_.acceleration.end(), 0.0);
  std::fill(follower_.acceleration.begin(), follower_.acceleration.end(), 0.0);

  const std::vector<double>& q_l = leader.link_position;
  const std::vector<double>& dq_l = leader.link_velocity;
  const std::vector<double>& q_f = follower.link_position;
  const std::vector<double>& dq_f = follower.link_velocity;

  if (activated) {
    for (size_t j = 0; j < n_; ++j) {
      // With a velocity limit of 2.0 rad/s the guard trips above 1.8 rad/s; the guard is looked at
      // only while the pair is activated.
      if (std::fabs(dq_l[j]) > kVelocityGuardRatio * leader_info_.joint_vel_max[j]) {
        report.leader_fast_joints |= Bit(j);
        report.guard_tripped = true;
      }
      if (std::fabs(dq_f[j]) > kVelocityGuardRatio * follower_info_.joint_vel_max[j]) {
        report.follower_fast_joints |= Bit(j);
        report.guard_tripped = true;
      }
    }
    activated = !report.guard_tripped;
  }

  if (activated) {
    const double zone = settings.soft_limit_zone;
    for (size_t j = 0; j < n_; ++j) {
      // Both sides are strict: with limits -2.0 and 2.0 and a zone of 0.1, a leader at 1.95 is
      // outside (1.9 is not above 1.95) and keeps its target.
      const bool inside = q_l[j] > leader_info_.joint_pos_lower[j] + zone &&
                          leader_info_.joint_pos_upper[j] - zone > q_l[j];
      if (!settings.soft_limit_enabled || inside) {
        leader_.position[j] = q_f[j];
        leader_.velocity[j] = dq_f[j];
      } else {
        report.soft_limit_joints |= Bit(j);  // keeps its last target, at rest
      }
      // The follower follows even a leader joint that the soft limit holds.
      follower_.position[j] = q_l[j];
      follower_.velocity[j] = dq_l[j];
    }
  } else if (was_activated_) {
    // The pair just stopped being coupled: each robot stays where it is
    // rather than moving on to the other's last position.
    std::copy_n(q_l.begin(), n_, leader_.position.begin());
    std::copy_n(q_f.begin(), n_, follower_.position.begin());
  }
  // A guard trip counts as not activated, so the same cycle already holds both robots at their
  // measured positions.
  was_activated_ = activated;

  // Only the first min(n, list size) joints can be shaped; for example, 2 N*m of external torque
  // over 0.5 kg*m^2 gives 4 rad/s^2.
  const size_t shaped = std::min(n_, settings.inertia_shaping.size());
  for (size_t j = 0; j < shaped; ++j) {
    const auto& [enabled, inertia] = settings.inertia_shaping[j];
    if (!enabled) continue;
    leader_.acceleration[j] = leader.torque_ext[j] / inertia;
    follower_.acceleration[j] = follower.torque_ext[j] / inertia;
  }
  return report;
}

}  // namespace qov_client
}  // namespace tavrel
