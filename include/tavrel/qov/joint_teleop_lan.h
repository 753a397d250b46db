// Joint-space bilateral teleoperation of leader/follower robot pairs that
// this computer reaches on its local network. Every millisecond each robot
// of an activated pair is commanded to the other robot's measured joint
// positions through its joint impedance, so moving the leader drives the
// follower and the leader feels the follower's resistance. Both robots of a
// pair have the same joint count.
//
// Usual order: construct, Init, SyncPose for every pair, Start, Activate a
// pair, later Stop. Pairs are given as (leader serial number, follower serial
// number) and addressed by `idx`, their position in that list; every
// operation taking `idx` throws std::invalid_argument
// "[tavrel::qov::JointTeleopLAN::<operation>] Input parameter [idx] is outside
// the valid range" for an idx not below the pair count. Joint positions are
// radians. Operations marked blocking wait for the robots (seconds); none may
// be called from a real-time task.
#pragma once

#include <array>
#include <cstdint>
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

class TAVREL_API JointTeleopLAN {
 public:
  class TAVREL_HIDDEN Impl;

  // Blocking: connects every robot. Errors (a robot given twice, refused
  // before any connection; a whitelist entry that is not an IPv4 address, a
  // robot that cannot be connected, two robots of a pair with different joint
  // counts) carry the tag "[tavrel::qov::JointTeleopLAN]".
  JointTeleopLAN(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                 const std::vector<std::string>& network_interface_whitelist);
  // Stops the tasks (not the robots) and releases the robots; never throws.
  virtual ~JointTeleopLAN();
  JointTeleopLAN(const JointTeleopLAN&) = delete;
  JointTeleopLAN& operator=(const JointTeleopLAN&) = delete;

  // Blocking: per robot waits for a released E-stop and for Auto mode (60 s
  // each), clears a fault and enables it; waits until all are operational
  // (10 s each) and zeroes their force-torque sensors (30 s each). Leaves the
  // robots in primitive execution for SyncPose. std::logic_error while started.
  void Init();
  // Blocking: moves the pair to one posture with the "MoveJ" primitive: the
  // follower to the leader's current joints (empty `sync_positions`), or both
  // robots to `sync_positions` (one per joint). Waits up to 120 s for each.
  // std::logic_error before Init or while started.
  void SyncPose(unsigned int idx, const std::vector<double>& sync_positions = {});
  // Blocking: every robot runs its "Home" primitive (120 s each); refused
  // while started.
  void HomeAll();

  // Blocking: switches every robot to real-time joint impedance with the
  // default stiffness and starts one 1 ms task per pair (a running loop is
  // stopped first). std::logic_error before Init or with a pair not synced.
  void Start();
  // Blocking: the tasks stop, robots not in fault go to IDLE. Init and
  // SyncPose must run again before the next Start. A second Stop does
  // nothing more. Activation flags stay as they are.
  void Stop();

  // Couples (true) or decouples the pair; a decoupled pair holds each robot
  // where it is. The velocity guard decouples it too.
  void Activate(unsigned int idx, bool activated);
  // Soft limits of the leader: inside `zone_degrees` of either position limit
  // a leader joint keeps its last target. 0 (or below 2.220446049250313e-16)
  // disables them; negative or non-finite values are refused.
  void SetSoftLimit(unsigned int idx, double zone_degrees);
  // Per joint (enabled, shaped inertia in kg*m^2): an enabled joint of either
  // robot gets the acceleration feed-forward external torque / inertia. One
  // entry per joint; enabled inertias finite and positive.
  void SetInertiaShaping(unsigned int idx, const std::vector<std::pair<bool, double>>& shaped_joint_inertia);
  // Blocking; std::logic_error before Start. Each robot's stiffness becomes
  // its nominal joint stiffness times K_q_ratio (each in [0, 1]); Z_q are the
  // damping ratios the robots check.
  void SetJointImpedance(unsigned int idx, const std::vector<double>& K_q_ratio, const std::vector<double>& Z_q);

  // The pair's joint count.
  uint64_t DoF(unsigned int idx) const;
  // (leader, follower) in fault.
  std::pair<bool, bool> fault(unsigned int idx) const;
  // True at the first robot in fault, pairs in order, leader before follower.
  bool any_fault() const;
  std::pair<std::array<bool, kIOPorts>, std::array<bool, kIOPorts>> digital_inputs(unsigned int idx) const;
  // The pair's robots (leader, follower), shared with the caller.
  std::pair<std::shared_ptr<mox::Robot>, std::shared_ptr<mox::Robot>> instances(unsigned int idx) const;
  // Blocking: per pair (leader cleared, follower cleared); true without a
  // request for a robot not in fault.
  std::vector<std::pair<bool, bool>> ClearFault(unsigned int timeout_sec);

 private:
  friend struct ::tavrel::ImplAccess;

  std::unique_ptr<Impl> pimpl_;
};

}  // namespace qov
}  // namespace tavrel
