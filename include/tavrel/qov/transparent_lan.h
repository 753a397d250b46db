// Transparent Cartesian teleoperation of up to two leader/follower robot
// pairs that this computer reaches on its local network: the operator moves
// a leader arm, the follower reproduces the motion, and the contact forces
// the follower meets are fed back to the leader, every millisecond.
//
// Pairs are given as (leader serial number, follower serial number) and
// addressed by `idx`, their position in that list. Construction connects
// every robot and starts one 1 ms real-time task per pair; a pair's task acts
// only after Init and Start. Every operation taking `idx` first throws
// std::invalid_argument "[tavrel::qov::TransparentCartesianTeleopLAN] Input
// parameter [idx] is outside the valid range" for an idx not below the pair
// count. Operations marked blocking wait for robot requests (seconds); the
// others return at once. None may be called from a real-time task.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tavrel/base/export.h>
#include <tavrel/qov/data.h>

namespace tavrel {

struct ImplAccess;  // the library's own way into Impl; not for callers

namespace mox {
class Robot;
}  // namespace mox

namespace qov {

class TAVREL_API TransparentCartesianTeleopLAN {
 public:
  class TAVREL_HIDDEN Impl;

  // Blocking. Throws std::invalid_argument for more than kMaxRobotPairsNum
  // pairs or a robot given twice (before any connection) or a whitelist entry
  // that is not an IPv4 address; connection, model and scheduler failures (std::runtime_error,
  // std::logic_error) carry the tag "[tavrel::qov::TransparentCartesianTeleopLAN]".
  TransparentCartesianTeleopLAN(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                                const std::vector<std::string>& network_interface_whitelist);
  // Stops every pair (robots not in fault to IDLE), then the tasks; never throws.
  virtual ~TransparentCartesianTeleopLAN();
  TransparentCartesianTeleopLAN(const TransparentCartesianTeleopLAN&) = delete;
  TransparentCartesianTeleopLAN& operator=(const TransparentCartesianTeleopLAN&) = delete;

  // Blocking: enables every robot, waits until all are operational (10 s per
  // robot), zeroes the force-torque sensors unless told not to (30 s per
  // robot) and switches them to real-time Cartesian motion-force control.
  // A started pair is stopped first and needs Start again.
  void Init(bool limit_wrist_singular = true, ZeroFTSensor zero_ft_sensor = ZeroFTSensor::Enable);
  void InitWithIdx(unsigned int idx, bool limit_wrist_singular = true,
                   ZeroFTSensor zero_ft_sensor = ZeroFTSensor::Enable);
  // Lets the pairs' tasks stream; std::logic_error before Init.
  void Start();
  void StartWithIdx(unsigned int idx);
  // Blocking: the tasks stop streaming, robots not in fault go to IDLE.
  // The engaged flag stays as it was.
  void Stop();
  void StopWithIdx(unsigned int idx);
  // Couples (true) or decouples the follower; std::logic_error before Start.
  void Engage(unsigned int idx, bool engaged);

  bool stopped(unsigned int idx) const;
  std::pair<bool, bool> fault(unsigned int idx) const;  // (leader, follower)
  bool any_fault() const;
  std::pair<std::array<bool, kIOPorts>, std::array<bool, kIOPorts>> digital_inputs(unsigned int idx) const;
  // The pair's robots, shared with the caller.
  std::pair<std::shared_ptr<mox::Robot>, std::shared_ptr<mox::Robot>> instances(unsigned int idx) const;

  // Blocking. Follower stiffness as a share (0, 1] of its nominal stiffness,
  // or per axis in [0, nominal]; std::logic_error before Init.
  void SetFollowerCartStiff(unsigned int idx, double stiff_scale);
  void SetFollowerCartStiff(unsigned int idx, const std::array<double, 6>& K_x);
  // Force (N) added to the driving wrench while engaged, in the base frame
  // (in_world) or the leader's TCP frame; finite values only. A TCP-frame
  // force is turned into the base frame once, here, with the leader's TCP
  // orientation of the last cycle (or of Init), and stays fixed there;
  // std::logic_error for one before the first Init.
  void SetRepulsiveForce(unsigned int idx, const std::array<double, 3>& repulsive_force, bool in_world);
  void SetAxisLockCmd(unsigned int idx, const AxisLock& cmd);
  void GetAxisLockState(unsigned int idx, AxisLock& lock);
  AxisLock GetAxisLockState(unsigned int idx);
  void GetTeleopStatus(unsigned int idx, TeleopStatus& status) const;
  TeleopStatus GetTeleopStatus(unsigned int idx) const;
  // Blocking: one (leader cleared, follower cleared) per pair.
  std::vector<std::pair<bool, bool>> ClearFault(unsigned int timeout_sec);
  // Blocking; std::logic_error before Start. The wrench must be finite and
  // not negative (std::invalid_argument; a refused one is not logged).
  void SetLeaderMaxContactWrench(unsigned int idx, const std::array<double, 6>& max_wrench);
  void SetFollowerMaxContactWrench(unsigned int idx, const std::array<double, 6>& max_wrench);
  void SetLeaderNullSpacePosture(unsigned int idx, const std::vector<double>& ref_joint_positions);
  void SetFollowerNullSpacePosture(unsigned int idx, const std::vector<double>& ref_joint_positions);
  // Share of the follower's contact wrench fed back to the leader, in [0, kMaxWrenchFeedbackScale].
  void SetWrenchFeedbackScalingFactor(unsigned int idx, double factor);
  // Blocking: every robot runs its "Home" primitive; refused while a pair is
  // started. Waits up to 120 s per robot.
  void HomeAll();

 private:
  friend struct ::tavrel::ImplAccess;

  std::unique_ptr<Impl> pimpl_;
};

}  // namespace qov
}  // namespace tavrel
