// Real-time streaming and non-real-time motion commands. Each checks the robot
// and its arguments, then fills the link's held message, stamps it with the
// next sequence number and publishes, all under the robot's command lock.
#include <stdexcept>

#include "robot/robot_impl.h"

namespace tavrel {
namespace mox {

namespace {

// Prefix for every tag here; each method appends its own name and the closing bracket, e.g.
// "[tavrel::mox::Robot::StreamJointTorque]".
const std::string kTag = "[tavrel::mox::Robot::";

// Converts a double sequence into a float vector of the same length. Callers run their range
// checks first, and those checks bound each value to the float range, so the cast never turns a
// finite input into an infinity.
template <typename Src>
void AssignFloats(std::vector<float>& dst, const Src& src) {
  dst.resize(src.size());  // keeps capacity once grown: no allocation per cycle
  for (size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<float>(src[i]);
}

// Fixed-size counterpart of AssignFloats for the Cartesian arrays; both lengths are the same N at
// compile time, so no size check is needed.
template <size_t N>
void CopyFloats(std::array<float, N>& dst, const std::array<double, N>& src) {
  for (size_t i = 0; i < N; ++i) dst[i] = static_cast<float>(src[i]);
}

}  // namespace

void Robot::StreamJointTorque(const std::vector<double>& torques, bool enable_gravity_comp,
                              bool enable_soft_limits, double friction_comp_scale) {
  // Built once on the first call and kept, so the streaming path, which runs every cycle, does not
  // build a new string each time.
  static const std::string tag = kTag + "StreamJointTorque]";
  Impl& impl = *pimpl_;
  impl.RequireOperational(tag);
  impl.RequireMode(tag, {Mode::RT_JOINT_TORQUE});
  impl.WarnOnTimeliness(tag);
  // All checks run before anything is sent: a wrong size, an out-of-range friction scale or a
  // non-finite torque throws and leaves the held message untouched.
  robot_rules::CheckStreamJointTorque(impl.robot_info, torques, friction_comp_scale, tag);

  // The value SendCommand returns is not tested here, unlike in the one-shot Send methods below,
  // so a streamed cycle raises nothing about delivery.
  impl.SendCommand([&](uint64_t seq) {
    // Reuses the message held in the implementation from cycle to cycle; only the fields written
    // below change, and the two flags are stored as the inverse of the arguments.
    mox_msgs::msg::JointCommands& cmd = impl.stream_torque_cmd;
    AssignFloats(cmd.torque(), torques);
    cmd.disable_gravity_comp(!enable_gravity_comp);
    cmd.disable_soft_limit(!enable_soft_limits);
    cmd.friction_comp_scale(static_cast<float>(friction_comp_scale));
    impl.client->motion_cmds_pub.SetJointCommands(cmd, seq);
  });
}

void Robot::StreamJointPosition(const std::vector<double>& positions,
                                const std::vector<double>& velocities,
                                const std::vector<double>& accelerations) {
  static const std::string tag = kTag + "StreamJointPosition]";
  Impl& impl = *pimpl_;
  impl.RequireOperational(tag);
  impl.RequireMode(tag, {Mode::RT_JOINT_IMPEDANCE, Mode::RT_JOINT_POSITION});
  impl.WarnOnTimeliness(tag);
  robot_rules::CheckStreamJointPosition(impl.robot_info, positions, velocities, accelerations, tag);

  impl.SendCommand([&](uint64_t seq) {
    mox_msgs::msg::JointCommands& cmd = impl.stream_position_cmd;
    AssignFloats(cmd.position(), positions);
    AssignFloats(cmd.velocity(), velocities);
    AssignFloats(cmd.acceleration(), accelerations);
    // The torque field is refilled with DoF zeros on every call; assign reuses the vector's
    // storage once it has that length.
    cmd.torque().assign(impl.robot_info.DoF, 0.0f);
    impl.client->motion_cmds_pub.SetJointCommands(cmd, seq);
  });
}

void Robot::SendJointPosition(const std::vector<double>& positions,
                              const std::vector<double>& velocities,
                              const std::vector<double>& max_vel,
                              const std::vector<double>& max_acc) {
  // Not static, unlike the streaming tags, because this path runs once per request rather than
  // every cycle.
  const std::string tag = kTag + "SendJointPosition]";
  Impl& impl = *pimpl_;
  impl.RequireOperational(tag);
  impl.RequireMode(tag, {Mode::NRT_JOINT_IMPEDANCE, Mode::NRT_JOINT_POSITION});
  robot_rules::CheckSendJointPosition(impl.robot_info, positions, velocities, max_vel, max_acc,
                                      tag);

  // A fresh message for each request rather than a held one, so any field not written below keeps
  // the message's default value.
  mox_msgs::msg::JointCommands cmd;
  AssignFloats(cmd.position(), positions);
  AssignFloats(cmd.velocity(), velocities);
  AssignFloats(cmd.max_vel(), max_vel);
  AssignFloats(cmd.max_acc(), max_acc);
  // A one-shot command that does not leave is a failed request, not a success.
  if (!_ZelIsOk(impl.SendCommand(
          [&](uint64_t seq) { impl.client->motion_cmds_pub.SetJointCommands(cmd, seq); }))) {
    throw std::runtime_error(tag + " Failed to deliver the request");
  }
}

void Robot::StreamCartesianMotionForce(const std::array<double, 7>& pose,
                                       const std::array<double, 6>& wrench,
                                       const std::array<double, 6>& velocity,
                                       const std::array<double, 6>& acceleration) {
  static const std::string tag = kTag + "StreamCartesianMotionForce]";
  Impl& impl = *pimpl_;
  impl.RequireOperational(tag);
  impl.RequireMode(tag, {Mode::RT_CARTESIAN_MOTION_FORCE});
  impl.WarnOnTimeliness(tag);
  // CheckCartesianTarget covers only pose, wrench and velocity, so the acceleration array gets its
  // own finiteness check.
  robot_rules::CheckCartesianTarget(pose, wrench, velocity, tag);
  robot_rules::CheckFinite(acceleration, "acceleration", tag);

  impl.SendCommand([&](uint64_t seq) {
    mox_msgs::msg::CartesianCommands& cmd = impl.stream_cartesian_cmd;
    CopyFloats(cmd.pose(), pose);
    CopyFloats(cmd.wrench(), wrench);
    CopyFloats(cmd.velocity(), velocity);
    CopyFloats(cmd.acceleration(), acceleration);
    impl.client->motion_cmds_pub.SetCartesianCommands(cmd, seq);
  });
}

namespace {

// Builds a non-real-time Cartesian message from one target and its four limits, for both the
// single and the multi-waypoint sends. Acceleration is never written, so it stays at the message's
// default.
mox_msgs::msg::CartesianCommands MakeNrtCartesian(const std::array<double, 7>& pose,
                                                  const std::array<double, 6>& wrench,
                                                  const std::array<double, 6>& velocity,
                                                  double max_linear_vel, double max_angular_vel,
                                                  double max_linear_acc, double max_angular_acc) {
  mox_msgs::msg::CartesianCommands cmd;
  CopyFloats(cmd.pose(), pose);
  CopyFloats(cmd.wrench(), wrench);
  CopyFloats(cmd.velocity(), velocity);
  cmd.max_linear_vel(static_cast<float>(max_linear_vel));
  cmd.max_angular_vel(static_cast<float>(max_angular_vel));
  cmd.max_linear_acc(static_cast<float>(max_linear_acc));
  cmd.max_angular_acc(static_cast<float>(max_angular_acc));
  return cmd;
}

}  // namespace

void Robot::SendCartesianMotionForce(const std::array<double, 7>& pose,
                                     const std::array<double, 6>& wrench,
                                     const std::array<double, 6>& velocity, double max_linear_vel,
                                     double max_angular_vel, double max_linear_acc,
                                     double max_angular_acc) {
  const std::string tag = kTag + "SendCartesianMotionForce]";
  Impl& impl = *pimpl_;
  impl.RequireOperational(tag);
  // Accepted in either of two modes, whereas the multi-waypoint send below needs
  // NRT_SUPER_PRIMITIVE only.
  impl.RequireMode(tag, {Mode::NRT_CARTESIAN_MOTION_FORCE, Mode::NRT_SUPER_PRIMITIVE});
  // Limits are checked before the target, so a call with a zero limit and a non-finite pose
  // reports the limits.
  robot_rules::CheckCartesianLimits(max_linear_vel, max_angular_vel, max_linear_acc,
                                    max_angular_acc, tag);
  robot_rules::CheckCartesianTarget(pose, wrench, velocity, tag);

  const auto cmd = MakeNrtCartesian(pose, wrench, velocity, max_linear_vel, max_angular_vel,
                                    max_linear_acc, max_angular_acc);
  if (!_ZelIsOk(impl.SendCommand(
          [&](uint64_t seq) { impl.client->motion_cmds_pub.SetCartesianCommands(cmd, seq); }))) {
    throw std::runtime_error(tag + " Failed to deliver the request");
  }
}

void Robot::SendMultiCartesianMotionForce(const std::vector<NrtCartesianCmd>& cart_cmds,
                                          const std::vector<std::vector<double>>& joint_pos) {
  const std::string tag = kTag + "SendMultiCartesianMotionForce]";
  Impl& impl = *pimpl_;
  impl.RequireOperational(tag);
  impl.RequireMode(tag, {Mode::NRT_SUPER_PRIMITIVE});
  // Guarantees two non-empty lists of equal length and DoF entries in each joint vector, so
  // cmds[i] and joints[i] below always describe the same waypoint.
  robot_rules::CheckMultiCartesian(impl.robot_info, cart_cmds, joint_pos, tag);

  std::vector<mox_msgs::msg::CartesianCommands> cmds;
  cmds.reserve(cart_cmds.size());
  for (const auto& c : cart_cmds) {
    cmds.push_back(MakeNrtCartesian(c.pose, c.wrench, c.velocity, c.max_linear_vel,
                                    c.max_angular_vel, c.max_linear_acc, c.max_angular_acc));
  }
  // Sized up front so that each inner vector is converted in place; the whole batch then goes out
  // in one SendCommand call under one sequence number.
  std::vector<std::vector<float>> joints(joint_pos.size());
  for (size_t i = 0; i < joint_pos.size(); ++i) AssignFloats(joints[i], joint_pos[i]);
  if (!_ZelIsOk(impl.SendCommand([&](uint64_t seq) {
        impl.client->motion_cmds_pub.SetCartesianMultiCommands(cmds, joints, seq);
      }))) {
    throw std::runtime_error(tag + " Failed to deliver the request");
  }
}

}  // namespace mox
}  // namespace tavrel
