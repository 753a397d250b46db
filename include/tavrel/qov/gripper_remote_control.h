// Remote control of the gripper on the follower robot of every pair of a WAN
// teleoperation. At the leader's site it sends gripper commands and
// lifecycle requests and reads the gripper's states; at the follower's site
// it carries them out on the local gripper and reports its states. Each pair
// gets a router session of its own, opened from the site's client.conf.
//
// Time stamps of commands and states are wall-clock times: the two sites'
// clocks must agree well within half a second (commands older than 500 ms
// are dropped, states older than 1000 ms are reported stale).
#pragma once

#include <memory>
#include <string>

#include <tavrel/base/export.h>
#include <tavrel/mox/data.h>
#include <tavrel/qov/data.h>

namespace tavrel {
namespace mox {
class Robot;
}  // namespace mox

namespace qov {

class TransparentCartesianTeleopWAN;

class TAVREL_API GripperRemoteControl {
 public:
  class TAVREL_HIDDEN Impl;

  // Serves every pair of `teleop` in its order, on its side (its role at
  // this moment). Reads network_cfg.client_config_file once per pair and
  // opens one router session per pair (blocking while the sessions open);
  // on the follower's site starts each pair's workers. The object keeps no
  // reference to `teleop` and may outlive it. Throws std::invalid_argument
  // for an empty client_config_file or a WAN object without pairs; errors
  // of the settings file, the sessions and the clients come retagged with
  // "[tavrel::qov::GripperRemoteControl]".
  GripperRemoteControl(const TransparentCartesianTeleopWAN& teleop, const NetworkCfgPro& network_cfg, bool verbose);
  // Closes every pair's session; on the follower's site the workers stop
  // and an enabled gripper is stopped (left enabled).
  virtual ~GripperRemoteControl();

  GripperRemoteControl(const GripperRemoteControl&) = delete;
  GripperRemoteControl& operator=(const GripperRemoteControl&) = delete;
  GripperRemoteControl(GripperRemoteControl&&) = delete;
  GripperRemoteControl& operator=(GripperRemoteControl&&) = delete;

  // Every operation throws std::invalid_argument when idx is not below the
  // number of pairs, before anything else.

  // Leader's site: the newest states received from the follower
  // (std::runtime_error when none came or they are older than 1000 ms).
  // Follower's site: the local gripper (std::logic_error when none is enabled).
  mox::GripperStates states(unsigned int idx) const;
  // The follower gripper's limits, received or local as for states(); the
  // name is empty on the leader's site.
  mox::GripperLimits params(unsigned int idx) const;

  // Leader's site (std::logic_error elsewhere): lifecycle requests to the
  // follower, blocking until its reply (Enable up to 20 s, the others up to
  // 5 s); std::runtime_error when no reply came or the follower failed.
  // An enable brings the follower robot to the operational state first,
  // clearing a fault if it has one.
  void Enable(unsigned int idx, const std::string& gripper_name);
  void Disable(unsigned int idx);
  void Init(unsigned int idx);

  // Follower's site (std::logic_error elsewhere): enables that gripper on
  // the local robot, bringing the robot to the operational state first.
  void EnableLocal(unsigned int idx, const std::string& gripper_name);

  // Leader's site (std::logic_error elsewhere): commands for the follower's
  // gripper, returning once sent; nothing acknowledges them. Width in m,
  // velocity in m/s, forces in N, checked against the limits at the follower.
  void Move(unsigned int idx, double width, double velocity, double force_limit);
  void Grasp(unsigned int idx, double force);
  void Stop(unsigned int idx);

  // This site's robot of the pair: the WAN object's instance(idx).
  std::shared_ptr<mox::Robot> instance(unsigned int idx) const;
  // Whether that robot is in fault.
  bool fault(unsigned int idx) const;

 private:
  std::unique_ptr<Impl> pimpl_;
};

}  // namespace qov
}  // namespace tavrel
