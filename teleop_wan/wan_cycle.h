// The computing part of one WAN side's 1 ms cycle, over one arm: its states
// and link frames, the repulsive wrench that keeps it away from the stretched
// elbow and the wrist limits, the driving wrench with the leader's axis locks,
// the joint-limit avoidance that locks the motion, the virtual body with the
// target pose it yields, and the robot's health. Everything it needs is kept
// here, so after the first cycles it allocates nothing. The record exchange,
// flags, timing and failure handling are the client's
// (transparent_wan_client.h). Task thread only, except InitVBModelParams
// (construction) and InitVBModelStates (Init, while the client holds the
// cycle); the health flags are atomics read anywhere.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <tavrel/mox/data.h>
#include <tavrel/qov/data.h>

#include "teleop/avoidance.h"
#include "teleop/status_recorder.h"
#include "teleop/teleop_arm.h"
#include "teleop/virtual_body.h"

namespace tavrel {
namespace qov_client {

using Wrench6 = Eigen::Matrix<double, 6, 1>;

class WanCycle {
 public:
  // Body parameters of this side.
  static constexpr double kBodyMass = 0.1;            // kg
  static constexpr double kTargetBlend = 0.3;         // weight of the body in the target
  static constexpr double kRotDamping = 1.0;          // N*m*s/rad at construction
  static constexpr double kTransDamping = 22.5;       // N*s/m at construction and its base
  static constexpr double kTransDampingMax = 67.5;    // N*s/m
  static constexpr double kTransDampingFast = 90.0;   // N*s/m while a joint moves fast
  static constexpr double kRotDampingMax = 41.0;      // N*m*s/rad
  static constexpr double kBodyBox = 0.18;            // m, edge of the body's box
  static constexpr double kReferenceA2 = -1.57;       // rad, A2 of the stretched posture

  // `leader` chooses the side issues are reported on and whether axis locks
  // apply. The arm must have 7 arm joints (checked by the client).
  WanCycle(TeleopArm& arm, TeleopStatusRecorder& recorder, bool leader, std::string local_sn);
  WanCycle(const WanCycle&) = delete;
  WanCycle& operator=(const WanCycle&) = delete;

  // Construction: body parameters and the elbow span of the stretched
  // reference posture (the model is left there).
  void InitVBModelParams();
  // Init: body, target, last commanded pose and hold pose on the measured TCP
  // of a fresh full sample. Throws std::runtime_error naming the robot when
  // there is none (an empty or stale pose would drive the robot to it).
  void InitVBModelStates();

  // ---- steps of one cycle, in the order the client runs them
  // Reads the latest sample into the kept record and refreshes the measured
  // quantities; false while the robot has not sent a full sample (nothing
  // else refreshed). Throws std::runtime_error for a non-finite wrench.
  bool UpdateLocalStates();
  // Link frames from the measured joint positions.
  void UpdateLocalFK();
  // Start of the cycle's motion bookkeeping.
  void BeginCycle() { motion_free_ = true; }
  // Repulsive force (N) then moment (N*m), world frame; reports elbow and
  // wrist issues. Logs only when `log_cycle`.
  Wrench6 ComputeLocalRepulsiveForce(bool limit_wrist, bool log_cycle);
  // Measured wrench plus the given parts, with the leader's locked axes
  // removed (`lock` is ignored on the follower).
  Eigen::Vector3d UpdateExtForceWithAxisLocking(const qov::AxisLock& lock, const Eigen::Vector3d& repulsive,
                                                const Eigen::Vector3d& remote) const;
  Eigen::Vector3d UpdateExtMomentWithAxisLocking(const qov::AxisLock& lock, const Eigen::Vector3d& repulsive,
                                                 const Eigen::Vector3d& remote) const;
  void SetLockedWrench(const Eigen::Vector3d& force, const Eigen::Vector3d& moment) {
    locked_force_ = force;
    locked_moment_ = moment;
  }
  // Body damping from the reference wrench (the peer's on the leader, the
  // measured one on the follower) and the clamped repulsive force.
  void UpdateDamping(const Wrench6& reference, const Eigen::Vector3d& repulsive_force);
  // True, with a HIGH_JOINT_VELOCITY report, when a joint is too fast.
  bool IsLocalJntVelLarge();
  // Reports joints near their limits and the folded A2-A3 posture; locks the
  // motion where the driving force would push further in.
  void LocalJntLimitAvoidance(bool log_cycle);
  // Freezes the body at the hold pose for the rest of the cycle.
  void LockLocal();
  // The hold pose follows the TCP in every cycle without a lock.
  void KeepHoldPose();
  // Integrates the body under the locked wrench and blends the target.
  void ComputeLocalTargetPose();
  // Follower while not engaged: the body waits on the measured TCP.
  void ReanchorBody();
  // Refreshes the three health flags; (operational, in the real-time
  // Cartesian motion-force mode).
  std::pair<bool, bool> UpdateRobotHealthFlags();
  // The target or the last commanded pose, zero wrench and acceleration.
  void StreamTarget();
  void StreamHold();

  // Health flags back to clear (Init).
  void ResetHealth();

  // Written by the task (atomic), read anywhere.
  bool robot_fault() const { return robot_fault_.load(); }
  bool robot_not_operational() const { return robot_not_operational_.load(); }
  bool control_mode_mismatch() const { return control_mode_mismatch_.load(); }

  // Task thread views (tests).
  const mox::RobotStates& local_states() const { return local_states_; }
  const TcpState& tcp() const { return tcp_; }
  const VirtualBodyState& body() const { return vb_; }
  const TargetState& target() const { return target_; }
  const LinkFrames& links() const { return links_; }
  const std::array<double, 7>& hold_pose() const { return hold_pose_; }
  const std::array<double, 7>& last_cmd_pose() const { return last_cmd_pose_; }
  const Eigen::Vector3d& locked_force() const { return locked_force_; }
  const Eigen::Vector3d& locked_moment() const { return locked_moment_; }
  const Wrench6& ext_wrench_world() const { return ext_wrench_world_; }
  double trans_damping() const { return vb_trans_damping_; }
  double rot_damping() const { return vb_rot_damping_; }
  double max_elbow_span() const { return max_elbow_span_; }
  bool motion_free() const { return motion_free_; }

 private:
  qov::TeleopIssueSide side() const { return leader_ ? qov::TeleopIssueSide::LEADER : qov::TeleopIssueSide::FOLLOWER; }
  Eigen::Vector3d Compose(const qov::AxisLock& lock, const std::array<bool, 3>& axes, const Eigen::Vector3d& g,
                          const Eigen::Vector3d& world, const Eigen::Vector3d& tcp) const;
  void ReportWristLimit(int joint, double q, double upper, double lower);

  TeleopArm& arm_;
  TeleopStatusRecorder& recorder_;
  const bool leader_;
  const std::string local_sn_;

  mox::RobotStates local_states_;  // kept record: its vectors keep their capacity
  TcpState tcp_;
  Wrench6 ext_wrench_world_ = Wrench6::Zero();  // raw external wrench, world frame
  Wrench6 ext_wrench_tcp_ = Wrench6::Zero();    // raw external wrench, TCP frame
  LinkFrames links_;
  std::vector<double> zero_velocity_;

  VirtualBodyState vb_;
  TargetState target_;
  double vb_trans_damping_ = kTransDamping;
  double vb_rot_damping_ = kRotDamping;
  double max_elbow_span_ = 0.0;
  Eigen::Vector3d locked_force_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d locked_moment_ = Eigen::Vector3d::Zero();
  std::array<double, 7> hold_pose_{};
  std::array<double, 7> last_cmd_pose_{};
  bool motion_free_ = true;

  std::atomic<bool> robot_fault_{false};
  std::atomic<bool> robot_not_operational_{false};
  std::atomic<bool> control_mode_mismatch_{false};
};

}  // namespace qov_client
}  // namespace tavrel
