// TeleopArm over a connected tavrel::mox::Robot and its kinematic model.
#pragma once

#include <memory>

#include <tavrel/mox/model.h>
#include <tavrel/mox/robot.h>

#include "teleop/teleop_arm.h"

namespace tavrel {
namespace qov_client {

class RobotArm final : public TeleopArm {
 public:
  // Keeps a share of the robot and a reference to the model, which the
  // owner keeps alive for as long as this arm.
  RobotArm(std::shared_ptr<mox::Robot> robot, mox::Model& model);

  const mox::RobotInfo& info() const override { return info_; }
  void ReadStates(mox::RobotStates& out) override;
  void UpdateKinematics(const std::vector<double>& q, const std::vector<double>& dq,
                        LinkFrames& frames) override;
  bool operational() const override;
  mox::Mode mode() const override;
  bool fault() const override;
  void StreamCartesianMotionForce(const std::array<double, 7>& pose, const std::array<double, 6>& wrench,
                                  const std::array<double, 6>& velocity,
                                  const std::array<double, 6>& acceleration) override;

 private:
  const std::shared_ptr<mox::Robot> robot_;
  mox::Model& model_;
  const mox::RobotInfo info_;  // the robot's, copied once: it never changes
  // Model indexes of "link1" to "link7", looked up once: the cycle never
  // searches a name (the model is not reloaded while the arm exists).
  std::array<int, 7> link_index_{};
};

}  // namespace qov_client
}  // namespace tavrel
