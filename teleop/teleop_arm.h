// What a 1 ms teleoperation cycle needs of one robot and its model, and no
// more: the latest states read into a record the caller keeps, the link
// frames of the kinematic model, the health predicates and the one streaming
// command. The robot-backed arm is in robot_arm.h; tests drive the cycle
// through their own arms, cycle by cycle.
#pragma once

#include <array>
#include <vector>

#include <tavrel/mox/data.h>

#include "teleop/avoidance.h"

namespace tavrel {
namespace qov_client {

class TeleopArm {
 public:
  virtual ~TeleopArm() = default;

  // The robot's information, fixed after construction.
  virtual const mox::RobotInfo& info() const = 0;
  // The latest state sample into `out`; vectors keep their capacity, so no
  // allocation once they have their size. Vectors stay empty before the
  // first sample.
  virtual void ReadStates(mox::RobotStates& out) = 0;
  // Feeds the model the joint positions and velocities (DoF each) and writes
  // the frames of the first DoF_m links into `frames`.
  virtual void UpdateKinematics(const std::vector<double>& q, const std::vector<double>& dq,
                                LinkFrames& frames) = 0;

  virtual bool operational() const = 0;
  virtual mox::Mode mode() const = 0;
  virtual bool fault() const = 0;

  virtual void StreamCartesianMotionForce(const std::array<double, 7>& pose,
                                          const std::array<double, 6>& wrench,
                                          const std::array<double, 6>& velocity,
                                          const std::array<double, 6>& acceleration) = 0;
};

}  // namespace qov_client
}  // namespace tavrel
