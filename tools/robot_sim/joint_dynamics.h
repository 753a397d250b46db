// Joints of the simulated arm under the controller's joint impedance law, for
// the real-time joint impedance mode: every millisecond each joint is pulled
// toward its streamed target by a spring and a damper,
//   tau = K (q_d - q) + D (dq_d - dq) + M ddq_d,   D = 2 Z sqrt(K M),
// and moves as a body of inertia M with viscous friction b under that torque
// and an external torque a test injects (a hand on a leader, an obstacle on a
// follower). The external torque is what the robot reports as torque_ext.
//
// Owned by the ControllerModel and called under the Behaviour's mutex only.
#pragma once

#include <string>
#include <vector>

namespace tavrel {
namespace robot_sim {

class JointDynamics {
 public:
  // Stiffness (N*m/rad) and damping ratio of every joint until the robot is
  // told otherwise.
  static constexpr float kDefaultStiffness = 500.0f;
  static constexpr float kDefaultDamping = 0.7f;

  // Operation 71: n stiffness values, then n damping ratios. False when the
  // list does not hold 2n values.
  bool SetImpedance(const std::vector<float>& values, size_t n);
  // A streamed command of the joint impedance mode.
  void OnCommand(const std::vector<float>& position, const std::vector<float>& velocity,
                 const std::vector<float>& acceleration);
  // The joints are to stay where they are (the mode was entered, the robot
  // was stopped): the target becomes the current posture at rest.
  void Hold(const std::vector<float>& q);
  // One millisecond of motion; a joint stops at its position limit. `dq`
  // receives the joint velocities.
  void Step(std::vector<float>& q, std::vector<float>& dq);
  // What the robot reports as external torque, one per joint (zeros when none
  // was injected).
  const std::vector<float>& external_torque(size_t n);

  // Control commands "ext_torque <t0> ... <tn>" and "joint_impedance" (read
  // back: IMPEDANCE K=<n> Z=<n> TARGET=<n> VEL=<n> ACC=<n>): -1 when not one of
  // them, 0 refused (reason in out), 1 done.
  int Control(const std::vector<std::string>& args, size_t n, std::vector<std::string>& out);

 private:
  void Size(size_t n);

  std::vector<float> stiffness_, damping_;                 // per joint
  std::vector<float> target_, target_velocity_, target_acceleration_;
  std::vector<double> velocity_;                            // integrated joint velocities
  std::vector<float> external_;                             // injected torque, N*m
};

// Position limits (rad) the simulated robot reports for joint i.
inline float JointUpperLimit(size_t i) { return 2.8f - 0.1f * static_cast<float>(i); }
inline float JointLowerLimit(size_t i) { return -JointUpperLimit(i); }

// The joint target of a "MoveJ" command text (the parameters between the
// brackets): the list after "target = ", in degrees, turned into radians.
// False when there is no target entry; `valid` false when the entry is not n
// finite numbers.
bool MoveJTarget(const std::string& params, size_t n, std::vector<float>& target_rad, bool& valid);

}  // namespace robot_sim
}  // namespace tavrel
