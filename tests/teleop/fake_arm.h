// A scripted arm for the cycle tests: the test sets its states, link frames
// and health, and reads back every command the cycle streamed to it.
#pragma once

#include <array>
#include <functional>
#include <stdexcept>
#include <vector>

#include "teleop/teleop_arm.h"

namespace tavrel::qov_client::testing {

// One recorded call of StreamCartesianMotionForce. Its four arrays are kept as they were passed
// and appended to commands in call order.
struct StreamedCommand {
  std::array<double, 7> pose{};
  std::array<double, 6> wrench{};
  std::array<double, 6> velocity{};
  std::array<double, 6> acceleration{};
};

inline mox::RobotInfo ArmInfo() {
  mox::RobotInfo info;
  info.serial_number = "Kappa1-FAKE";
  info.model_name = "Kappa1";
  info.DoF_e = 0;
  info.DoF_m = 7;
  info.DoF = 7;
  info.K_x_nom = {10000, 10000, 10000, 1500, 1500, 1500};
  info.joint_pos_upper = {2.8, 2.7, 2.6, 2.5, 2.4, 2.3, 2.2};
  info.joint_pos_lower = {-2.8, -2.7, -2.6, -2.5, -2.4, -2.3, -2.2};
  info.joint_vel_max = std::vector<double>(7, 2.0);
  info.joint_torque_max = {120, 120, 120, 120, 40, 40, 40};
  info.has_ft_sensor = true;
  return info;
}

class FakeArm : public TeleopArm {
 public:
  FakeArm() : info_(ArmInfo()) {
    states.link_position = {0.0, -0.4, 0.0, 1.2, 0.0, 0.8, 0.0};
    states.link_velocity.assign(7, 0.0);
    states.tcp_pose = {0.5, 0.0, 0.5, 1.0, 0.0, 0.0, 0.0};
    // flange_pose starts equal to tcp_pose. A test that changes one of them has to change the
    // other itself.
    states.flange_pose = states.tcp_pose;
    // A bent arm: shoulder (link2) at 0.3 m, wrist centre (link6) 0.45 m from it.
    frames.position[1] = Eigen::Vector3d(0.0, 0.0, 0.3);
    frames.position[2] = Eigen::Vector3d(0.0, 0.0, 0.3);
    frames.position[3] = Eigen::Vector3d(0.3, 0.0, 0.5);
    frames.position[5] = Eigen::Vector3d(0.45, 0.0, 0.3);
    // The stretched reference posture: link2 to link6 0.8 m.
    reference_frames.position[1] = Eigen::Vector3d(0.0, 0.0, 0.3);
    reference_frames.position[5] = Eigen::Vector3d(0.8, 0.0, 0.3);
    // Reserving lets up to 100000 streamed commands be appended without the vector reallocating.
    commands.reserve(100000);
  }

  const mox::RobotInfo& info() const override { return info_; }
  void ReadStates(mox::RobotStates& out) override { out = states; }
  // The velocity argument is ignored. Only a q of exactly seven entries, with q[0], q[2] and q[3]
  // equal to 0.0 and q[1] exactly -1.57, gets reference_frames. The comparison is exact, so a q[1]
  // of -1.5701 or a six-entry q gets frames, whatever q[4] to q[6] hold.
  void UpdateKinematics(const std::vector<double>& q, const std::vector<double>&, LinkFrames& out) override {
    const bool reference = q.size() == 7 && q[1] == -1.57 && q[0] == 0.0 && q[2] == 0.0 && q[3] == 0.0;
    out = reference ? reference_frames : frames;
  }
  bool operational() const override { return is_operational; }
  mox::Mode mode() const override { return current_mode; }
  bool fault() const override { return in_fault; }
  void StreamCartesianMotionForce(const std::array<double, 7>& pose, const std::array<double, 6>& wrench,
                                  const std::array<double, 6>& velocity,
                                  const std::array<double, 6>& acceleration) override {
    // on_stream runs before the push, so a call whose hook throws is not recorded in commands.
    if (on_stream) on_stream();
    commands.push_back({pose, wrench, velocity, acceleration});
  }

  mox::RobotInfo info_;
  mox::RobotStates states;
  LinkFrames frames;
  LinkFrames reference_frames;
  bool is_operational = true;
  mox::Mode current_mode = mox::Mode::RT_CARTESIAN_MOTION_FORCE;
  bool in_fault = false;
  std::function<void()> on_stream;  // may throw, to fail the cycle
  std::vector<StreamedCommand> commands;
};

}  // namespace tavrel::qov_client::testing
