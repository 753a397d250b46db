/*
 * Adapts a connected robot and its kinematic model to the TeleopArm interface. Most calls pass
 * straight to the robot, while UpdateKinematics refreshes the model and copies each link's pose
 * out of it.
 */
#include "teleop/robot_arm.h"

#include <algorithm>

#include "teleop/client_types.h"

namespace tavrel {
namespace qov_client {

RobotArm::RobotArm(std::shared_ptr<mox::Robot> robot, mox::Model& model)
    : robot_(std::move(robot)), model_(model), info_(robot_->info()) {
  // At most seven links and none past the robot's DoF_m are looked up; the remaining entries stay
  // 0.
  const std::size_t links = std::min<std::size_t>(info_.DoF_m, link_index_.size());
  for (std::size_t i = 0; i < links; ++i) link_index_[i] = model_.link_index(kLinkNames[i]);
}

void RobotArm::ReadStates(mox::RobotStates& out) { robot_->states(out); }

void RobotArm::UpdateKinematics(const std::vector<double>& q, const std::vector<double>& dq,
                                LinkFrames& frames) {
  // The model is updated first, so the transforms read below belong to this q and dq.
  model_.Update(q, dq);
  // Links past DoF_m or past the frame count keep whatever the frames held before.
  const std::size_t links = std::min<std::size_t>(info_.DoF_m, frames.position.size());
  for (std::size_t i = 0; i < links; ++i) {
    const Eigen::Isometry3d T = model_.T(link_index_[i]);
    frames.position[i] = T.translation();
    frames.rotation[i] = T.linear();
  }
}

bool RobotArm::operational() const { return robot_->operational(); }

mox::Mode RobotArm::mode() const { return robot_->mode(); }

bool RobotArm::fault() const { return robot_->fault(); }

void RobotArm::StreamCartesianMotionForce(const std::array<double, 7>& pose,
                                          const std::array<double, 6>& wrench,
                                          const std::array<double, 6>& velocity,
                                          const std::array<double, 6>& acceleration) {
  robot_->StreamCartesianMotionForce(pose, wrench, velocity, acceleration);
}

}  // namespace qov_client
}  // namespace tavrel
