// The computing part of one transparent LAN pair's 1 ms cycle: read both
// robots, refresh their link frames, build the driving wrench (repulsion,
// force feedback, operator wrench, axis locks), freeze a side near a limit or
// singular posture, integrate the two virtual bodies, check both robots'
// health and stream one command to each. It works on two TeleopArm objects
// and keeps every buffer it needs, so after the first cycles it allocates
// nothing; flags, settings, timing and failure handling are the client's
// (transparent_lan_client.h). Task thread only, except where a member says
// otherwise.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <tavrel/mox/data.h>
#include <tavrel/qov/data.h>

#include "teleop/avoidance.h"
#include "teleop/seq_snapshot.h"
#include "teleop/status_recorder.h"
#include "teleop/teleop_arm.h"
#include "teleop/virtual_body.h"

namespace tavrel {
namespace qov_client {

// What the application set, as one snapshot taken at the top of a cycle.
struct LanCycleSettings {
  bool engaged = false;
  double feedback_scale = 1.0;
  bool limit_wrist_local = true;
  bool limit_wrist_remote = true;
  qov::AxisLock axis_lock;
  // Commanded repulsive force (N) in the base frame.
  Eigen::Vector3d repulsive_force = Eigen::Vector3d::Zero();
};

struct RobotHealthFlags {
  bool leader_operational = true;
  bool follower_operational = true;
  bool leader_mode_ok = true;
  bool follower_mode_ok = true;
};

enum class LanCycleOutcome {
  kStreamed,       // one command went to each robot
  kNoSample,       // a robot has not delivered a state sample yet: nothing sent
  kHealthFailure,  // a robot is not operational or not in its mode: nothing sent
};

class TransparentLanCycle {
 public:
  TransparentLanCycle(TeleopArm& leader, TeleopArm& follower, TeleopStatusRecorder& recorder,
                      std::string leader_sn, std::string follower_sn);
  TransparentLanCycle(const TransparentLanCycle&) = delete;
  TransparentLanCycle& operator=(const TransparentLanCycle&) = delete;

  // Construction: body parameters, inverse inertias and the reference
  // lengths of both arms (their models are left at the reference posture).
  void InitParams();

  // Init, on the caller's thread while no cycle runs: both bodies and
  // targets at the robots' measured TCP poses from fresh samples, the held
  // follower pose and the leader's last unlocked pose with them. Throws
  // std::runtime_error naming the robot that has no sample.
  void InitStates();
  // The follower's last unlocked pose from a fresh sample (same rule).
  void CaptureFollowerPose();
  // Health flags back to clear, blamed side LEADER.
  void ResetHealth();
  // The side the status reports robot issues on, after a failure the health
  // check did not see (a robot call that threw).
  void BlameSide(qov::TeleopIssueSide side) { health_issue_side_.store(static_cast<std::uint8_t>(side)); }

  // Steps of one worked cycle, from the recorder's cycle start to the two
  // commands. Exceptions of the arms pass to the caller; `addressed_side()`
  // then names the robot the cycle was working on.
  LanCycleOutcome Run(const LanCycleSettings& settings, uint32_t cycle_count);
  qov::TeleopIssueSide addressed_side() const { return addressed_; }
  // After kHealthFailure: the text of the failure (a literal).
  const char* health_failure_text() const { return health_failure_text_; }

  // Health check of both robots; writes the atomic flags below.
  RobotHealthFlags UpdateRobotHealthFlags();

  // Written by the task (atomic), read by status queries on any thread.
  bool any_fault() const { return any_fault_.load(); }
  bool not_operational() const { return not_operational_.load(); }
  bool mode_mismatch() const { return mode_mismatch_.load(); }
  qov::TeleopIssueSide health_issue_side() const {
    return static_cast<qov::TeleopIssueSide>(health_issue_side_.load());
  }

  // The leader's TCP orientation as the last worked cycle (or Init) read it,
  // unit length; false before the first. Any thread, never waits on the cycle.
  bool LeaderTcpOrientation(Eigen::Quaterniond& orientation) const;

  // The leader's TCP orientation of the last refresh (task thread).
  const TcpState& local_tcp() const { return local_tcp_; }
  const TcpState& remote_tcp() const { return remote_tcp_; }
  const VirtualBodyState& local_vb() const { return local_vb_; }
  const VirtualBodyState& remote_vb() const { return remote_vb_; }
  const TargetState& local_target() const { return local_target_; }
  const TargetState& remote_target() const { return remote_target_; }
  const std::array<double, 7>& follower_last_streamed_pose() const { return follower_last_streamed_pose_; }
  const std::array<double, 7>& local_last_unlocked_pose() const { return local_last_unlocked_pose_; }
  const std::array<double, 7>& remote_last_unlocked_pose() const { return remote_last_unlocked_pose_; }
  const Eigen::Matrix<double, 6, 1>& locked_ext_wrench() const { return locked_ext_wrench_; }
  double linear_damping() const { return vb_linear_damping_; }
  double angular_damping() const { return vb_angular_damping_; }
  double local_ref_length() const { return local_ref_length_; }
  double remote_ref_length() const { return remote_ref_length_; }
  bool local_not_locked() const { return local_not_locked_; }
  bool remote_not_locked() const { return remote_not_locked_; }
  const mox::RobotStates& leader_states() const { return leader_states_; }
  const mox::RobotStates& follower_states() const { return follower_states_; }

  // The parts of one cycle, public so that tests can drive them one by one.
  // "Local" is the leader, "Remote" the follower.
  Eigen::Matrix<double, 6, 1> ComputeLocalRepulsiveForce(bool limit_wrist, uint32_t cycle_count);
  Eigen::Matrix<double, 6, 1> ComputeRemoteRepulsiveForce(bool limit_wrist, uint32_t cycle_count);
  Eigen::Vector3d UpdateExtForceWithAxisLocking(const Eigen::Vector3d& f, const LanCycleSettings& s);
  Eigen::Vector3d UpdateExtMomentWithAxisLocking(const Eigen::Vector3d& m, const Eigen::Vector3d& f,
                                                 const LanCycleSettings& s);
  void LocalJntLimitAvoidance(uint32_t cycle_count);
  void RemoteJntLimitAvoidance(uint32_t cycle_count);
  void LockLocal();
  void LockRemote();
  bool IsLocalJntVelLarge();
  bool IsRemoteJntVelLarge();
  // Refreshes states and link frames of both robots; false while a robot has
  // no full sample yet.
  bool UpdateTeleopRobotStates();

 private:
  // One robot's share of the cycle state.
  void UpdateStates(TeleopArm& arm, mox::RobotStates& states, TcpState& tcp, bool leader);
  Eigen::Matrix<double, 6, 1> RepulsiveForce(const mox::RobotStates& states, const mox::RobotInfo& info,
                                             const LinkFrames& links, const TcpState& tcp,
                                             double ref_length, bool limit_wrist, bool leader,
                                             uint32_t cycle_count);
  void JntLimitAvoidance(bool leader, uint32_t cycle_count);
  bool JntVelLarge(bool leader);
  void InitVBModelParams(bool leader);
  void InitVBModelStates(bool leader);
  void ReadFreshStates(bool leader);
  // Publishes the leader's measured TCP orientation (a usable one only).
  void PublishLeaderOrientation();

  TeleopArm& leader_;
  TeleopArm& follower_;
  TeleopStatusRecorder& recorder_;
  const std::string leader_sn_;
  const std::string follower_sn_;

  mox::RobotStates leader_states_;
  mox::RobotStates follower_states_;

  double local_vb_mass_ = 0.1;
  double remote_vb_mass_ = 0.1;
  double target_blend_ = 0.3;
  double vb_angular_damping_ = 0.75;
  double vb_linear_damping_ = 22.5;
  Eigen::Vector3d vb_semi_axes_{0.18, 0.18, 0.18};
  VirtualBodyState local_vb_;
  VirtualBodyState remote_vb_;
  TargetState local_target_;
  TargetState remote_target_;
  std::array<double, 7> follower_last_streamed_pose_{};
  TcpState local_tcp_;
  TcpState remote_tcp_;
  Eigen::Matrix<double, 6, 1> local_ext_wrench_raw_ = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> remote_ext_wrench_ = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> locked_ext_wrench_ = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> local_ext_wrench_tcp_raw_ = Eigen::Matrix<double, 6, 1>::Zero();
  LinkFrames local_links_;
  LinkFrames remote_links_;
  double local_ref_length_ = 0.0;
  double remote_ref_length_ = 0.0;
  bool local_not_locked_ = true;
  bool remote_not_locked_ = true;
  std::array<double, 7> remote_last_unlocked_pose_{};
  std::array<double, 7> local_last_unlocked_pose_{};

  // Health flags: written by the task, read on any thread.
  std::atomic<bool> any_fault_{false};
  std::atomic<bool> not_operational_{false};
  std::atomic<bool> mode_mismatch_{false};
  std::atomic<std::uint8_t> health_issue_side_{static_cast<std::uint8_t>(qov::TeleopIssueSide::LEADER)};

  qov::TeleopIssueSide addressed_ = qov::TeleopIssueSide::LEADER;
  const char* health_failure_text_ = "";
  // Written by the task (and Init while no cycle runs), read by the
  // application's tool-frame settings: w, x, y, z.
  SeqSnapshot<4> leader_orientation_;
  // Scratch of the kinematics refresh and the reference posture.
  std::vector<double> zero_velocity_;
};

}  // namespace qov_client
}  // namespace tavrel
