// Device teleoperation on the local network: the application writes the
// Cartesian target of each robot (pose, velocity, acceleration in the world
// frame, from an input device, a tracker or a planner) into one
// MotionControlCmds record per robot, and once started one 1 ms real-time
// task per robot streams its record to the robot in real-time Cartesian
// motion-force control with zero feed-forward wrench.
//
// Robots are addressed by `idx`, their position in the constructor's list;
// fault, digital_inputs and instance throw std::invalid_argument
// "[tavrel::qov::DeviceTeleopLan::<operation>] Input parameter [idx] is
// outside the valid range" for an idx not below the robot count. Operations
// marked blocking wait for robot requests (seconds); none may be called from
// a real-time task.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <tavrel/base/export.h>
#include <tavrel/qov/data.h>

namespace tavrel {

struct ImplAccess;  // the library's own way into Impl; not for callers

namespace mox {
class Robot;
}  // namespace mox

namespace qov {

class TAVREL_API DeviceTeleopLan {
 public:
  class TAVREL_HIDDEN Impl;

  // Blocking: connects every robot. Errors (a robot given twice, refused
  // before any connection; a whitelist entry that is not an IPv4 address, a
  // robot that cannot be connected) carry the tag
  // "[tavrel::qov::DeviceTeleopLan]".
  DeviceTeleopLan(const std::vector<std::string>& robot_sn_vec,
                  const std::vector<std::string>& network_interface_whitelist);
  // Stops the tasks (not the robots) and releases the robots; never throws.
  virtual ~DeviceTeleopLan();
  DeviceTeleopLan(const DeviceTeleopLan&) = delete;
  DeviceTeleopLan& operator=(const DeviceTeleopLan&) = delete;

  // Blocking: per robot waits for a released E-stop and for Auto mode (60 s
  // each), clears a fault, enables it; waits until all are operational (10 s
  // each); zeroes the force-torque sensors unless told not to (30 s each).
  // std::logic_error while started.
  void Init(ZeroFTSensor zero_ft_sensor = ZeroFTSensor::Enable);
  // Blocking: record i feeds robot i. The list is copied (the records are
  // shared, not copied); a record never written is first set to its robot's
  // current TCP pose at rest. Switches the robots to real-time Cartesian
  // motion-force control with reduced stiffness and starts the tasks (a
  // running loop is stopped first). std::logic_error before Init or when the
  // list does not hold one record per robot; std::invalid_argument for an
  // empty entry; both before anything changes.
  void Start(const std::vector<std::shared_ptr<MotionControlCmds>>& cmds);
  // Blocking: the tasks stop, robots not in fault go to IDLE. Init must run
  // again before the next Start. A second Stop does nothing more.
  void Stop();

  bool fault(unsigned int idx) const;
  // True at the first robot in fault.
  bool any_fault() const;
  // Blocking: per robot, true without a request when it is not in fault,
  // else the result of its ClearFault(timeout_sec).
  std::vector<bool> ClearFault(unsigned int timeout_sec);
  std::array<bool, kIOPorts> digital_inputs(unsigned int idx) const;
  // The robot, shared with the caller.
  std::shared_ptr<mox::Robot> instance(unsigned int idx) const;

  // Blocking; std::logic_error before Start. The maximum contact wrench must
  // be finite and not negative (std::invalid_argument, nothing logged).
  void SetNullSpacePostures(unsigned int idx, const std::vector<double>& ref_positions);
  void SetRobotMaxContactWrench(unsigned int idx, const std::array<double, 6>& max_wrench);

 private:
  friend struct ::tavrel::ImplAccess;

  std::unique_ptr<Impl> pimpl_;
};

}  // namespace qov
}  // namespace tavrel
