// One control cycle of a joint-space leader/follower pair, without I/O: from
// one state sample of each robot, the pair's activation and its settings to
// the joint command of each robot. Buffers are sized once at construction,
// so a cycle allocates nothing.
//
// An activated pair is coupled position to position: the follower is
// commanded to the leader's measured joints (with the leader's velocities as
// feed-forward) and the leader to the follower's, so each robot's joint
// impedance pulls it toward the other. A deactivated pair holds: each robot
// is commanded to where it was measured when the pair stopped being
// activated, with zero velocity. Soft limits, a velocity guard and inertia
// shaping shape the coupling (see Run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <tavrel/mox/data.h>

namespace tavrel {
namespace qov_client {

// Settings of one pair that the application changes while the pair runs.
struct JointTeleopSettings {
  // Soft joint limits of the leader: inside `zone` (rad) of either position
  // limit a leader joint keeps its last target.
  bool soft_limit_enabled = false;
  double soft_limit_zone = 0.0;
  // Per joint: (enabled, shaped inertia in kg*m^2). An enabled joint gets the
  // acceleration feed-forward external torque / shaped inertia.
  std::vector<std::pair<bool, double>> inertia_shaping;
};

// A robot's joint command of one cycle: target positions (rad), velocity and
// acceleration feed-forward.
struct JointCommand {
  std::vector<double> position;
  std::vector<double> velocity;
  std::vector<double> acceleration;
};

// What a cycle found, for the caller to report.
struct JointStepReport {
  bool streamable = true;          // false: a state sample lacks joints; nothing to send
  bool guard_tripped = false;      // a joint exceeded the velocity guard: the pair is deactivated
  uint64_t leader_fast_joints = 0;    // bit j: leader joint j over the guard
  uint64_t follower_fast_joints = 0;  // bit j: follower joint j over the guard
  uint64_t soft_limit_joints = 0;     // bit j: leader joint j held by the soft limit
};

class JointTeleopStep {
 public:
  // Share of a joint's velocity limit above which the pair is deactivated.
  static constexpr double kVelocityGuardRatio = 0.9;

  // The pair's joint count is the leader's DoF; the follower has as many
  // (the caller checks). Both infos are copied.
  JointTeleopStep(const mox::RobotInfo& leader_info, const mox::RobotInfo& follower_info);

  size_t dof() const { return n_; }

  // Held targets: what each robot is commanded while the pair is not
  // activated. Caller's thread, while no cycle runs; each vector has dof()
  // values (shorter ones are refused with std::invalid_argument).
  void SetHeldTargets(const std::vector<double>& leader, const std::vector<double>& follower);
  // Forgets whether the last cycle was activated (the loop starts anew).
  void Restart() { was_activated_ = false; }

  // One cycle. `activated` is the pair's flag as read this cycle; the report
  // says when the guard deactivated the pair (the caller clears its flag).
  // Order of work: the velocity guard (any joint of either robot above
  // kVelocityGuardRatio of its limit deactivates the pair, in this cycle
  // already); then, activated, the coupling joint by joint, the leader's
  // soft limit keeping a joint's last target with zero velocity; or, not
  // activated, each robot held where it was measured when the pair stopped
  // being activated; last the inertia shaping, activated or not.
  JointStepReport Run(const mox::RobotStates& leader, const mox::RobotStates& follower, bool activated,
                      const JointTeleopSettings& settings);

  const JointCommand& leader_command() const { return leader_; }
  const JointCommand& follower_command() const { return follower_; }

 private:
  const size_t n_;
  const mox::RobotInfo leader_info_;
  const mox::RobotInfo follower_info_;
  JointCommand leader_;    // position: the leader's held target
  JointCommand follower_;  // position: the follower's held target
  bool was_activated_ = false;
};

}  // namespace qov_client
}  // namespace tavrel
